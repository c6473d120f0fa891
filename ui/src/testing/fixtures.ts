// Small records and a clean slate for the page's tests.
import { setTransport } from '../shell';
import { initialAuthState, useAuthStore } from '../stores/authStore';
import { initialMetricsState, useMetricsStore } from '../stores/metricsStore';
import { initialNotificationState, useNotificationStore } from '../stores/notificationStore';
import { initialServerState, useServerStore } from '../stores/serverStore';
import type { ServerStatus, ServerSummary, SessionUser, SystemMetrics } from '../types';
import { fakeTransport, type Answer } from './fakeTransport';

export function server(id: string, overrides: Partial<ServerSummary> = {}): ServerSummary {
  return {
    id,
    displayName: id,
    game: 'Minecraft',
    engine: 'minecraft',
    accentColor: '#22c55e',
    tags: [],
    state: 'offline',
    installDetected: true,
    updateAvailable: false,
    banner: null,
    bgVideo: null,
    updateType: 'Custom',
    connectUrl: null,
    modpack: null,
    ...overrides,
  };
}

export function status(id: string, overrides: Partial<ServerStatus> = {}): ServerStatus {
  return {
    id,
    state: 'online',
    playerCount: 0,
    maxPlayers: 0,
    uptimeSecs: null,
    cpuPercent: null,
    ramMb: null,
    version: null,
    lastChecked: 0,
    accentColor: null,
    updateAvailable: false,
    ...overrides,
  };
}

export function user(overrides: Partial<SessionUser> = {}): SessionUser {
  return {
    id: '42',
    username: 'ada',
    role: 'member',
    avatarUrl: null,
    rank: null,
    vip: false,
    donatorTier: null,
    permissions: [],
    serverRoles: {},
    ...overrides,
  };
}

export function metrics(overrides: Partial<SystemMetrics> = {}): SystemMetrics {
  return { cpuPercent: 12, ramUsedMb: 4400, ramTotalMb: 16000, diskUsedGb: 1, diskTotalGb: 2, timestamp: 0, ...overrides };
}

// Fresh stores and a fake shell answering from `answers`.
export function freshPage(answers: Record<string, Answer> = {}) {
  useServerStore.setState(initialServerState);
  useMetricsStore.setState(initialMetricsState);
  useAuthStore.setState(initialAuthState);
  useNotificationStore.setState(initialNotificationState);
  const fake = fakeTransport(answers);
  setTransport(fake.transport);
  return fake;
}

// Lets pending promise callbacks run.
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

// A promise the test settles by hand.
export function later<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}
