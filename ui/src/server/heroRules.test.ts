import { describe, expect, it } from 'vitest';

import { server, status } from '../testing/fixtures';
import type { ServerState } from '../types';
import {
  acceptsProgress,
  installRepair,
  operatorButton,
  operatorReadyLine,
  playerButton,
  playerReadyLine,
  playersText,
  progressText,
  serverSlug,
  stateLabel,
  visibleTags,
} from './heroRules';

const STATES: ServerState[] = ['online', 'offline', 'starting', 'stopping', 'crashed', 'unknown'];

it('serverSlug lower-cases and turns each run of white space into one "-"', () => {
  expect(serverSlug('Velmora  Survival')).toBe('velmora-survival');
  expect(serverSlug('A \t B\nC')).toBe('a-b-c');
});

it('tags: blank and "unknown" entries dropped, at most five, text unchanged', () => {
  expect(visibleTags(['PvP', '   ', 'UNKNOWN', 'Eco', 'Modded', ' Hard ', 'EU', 'Late'])).toEqual(['PvP', 'Eco', 'Modded', ' Hard ', 'EU']);
  expect(visibleTags(undefined)).toEqual([]);
});

describe('status row', () => {
  it.each<[ServerState, ReturnType<typeof status> | undefined, string | null]>([
    ['online', status('s', { playerCount: 3, maxPlayers: 20 }), '3/20 players'],
    ['online', status('s', { playerCount: 0, maxPlayers: 20 }), '0/20 players'],
    ['online', status('s', { playerCount: 0, maxPlayers: 0 }), '0 players'],
    ['online', undefined, null],
    ['offline', status('s', { playerCount: 3 }), null],
  ])('%s with %o', (state, live, expected) => {
    expect(playersText(state, live)).toBe(expected);
  });

  it('labels every state', () => {
    expect(STATES.map(stateLabel)).toEqual(['Online', 'Offline', 'Starting…', 'Stopping…', 'Crashed', 'Unknown']);
  });
});

describe('operator button and ready line over every state', () => {
  it.each<[ServerState, boolean, string, boolean, string]>([
    ['crashed', true, 'RESTART', false, 'Ready to launch'],
    ['online', true, 'STOP SERVER', false, 'Server is live · v1.21'],
    ['starting', true, 'LAUNCHING…', true, 'Please wait…'],
    ['stopping', true, 'STOPPING…', true, 'Please wait…'],
    ['offline', true, 'LAUNCH', false, 'Ready to launch'],
    ['unknown', true, 'LAUNCH', false, 'Ready to launch'],
    ['offline', false, 'LAUNCH', true, 'Game not detected. Set your install path below.'],
    ['online', false, 'STOP SERVER', false, 'Game not detected. Set your install path below.'],
  ])('%s, installed %s: %s', (state, installDetected, label, disabled, ready) => {
    const s = server('s', { state, installDetected });
    const button = operatorButton(s);
    expect([button.label, button.disabled]).toEqual([label, disabled]);
    expect(operatorReadyLine(s, '1.21')).toBe(ready);
  });

  it('an online server without a known version reads "Server is live"', () => {
    expect(operatorReadyLine(server('s', { state: 'online' }), null)).toBe('Server is live');
  });
});

describe('player button and ready line over every state', () => {
  it.each<[ServerState, boolean, string, boolean, string]>([
    ['online', false, 'CONNECT TO VELMORA SMP', false, 'Server is live, click Connect to join · 4 playing'],
    ['online', true, 'LAUNCHING…', true, 'Launching Minecraft...'],
    ['offline', false, 'OFFLINE', true, 'Server is currently offline'],
    ['starting', false, 'OFFLINE', true, 'Server is currently offline'],
    ['stopping', false, 'OFFLINE', true, 'Server is currently offline'],
    ['crashed', false, 'OFFLINE', true, 'Server is currently offline'],
    ['unknown', false, 'OFFLINE', true, 'Server is currently offline'],
  ])('%s, connecting %s: %s', (state, connecting, label, disabled, ready) => {
    const s = server('s', { state, displayName: 'Velmora smp' });
    const button = playerButton(s, connecting);
    expect([button.label, button.disabled]).toEqual([label, disabled]);
    expect(playerReadyLine(s, connecting, null, 4)).toBe(ready);
  });

  it('no count suffix for 0 players; progress shows in the ready line only above a total of 0', () => {
    const s = server('s', { state: 'online' });
    expect(playerReadyLine(s, false, null, 0)).toBe('Server is live, click Connect to join');
    expect(playerReadyLine(s, true, { current: 2, total: 5 }, 0)).toBe('Installing mods (2/5)...');
    expect(playerReadyLine(s, true, { current: 0, total: 0 }, 0)).toBe('Launching Minecraft...');
  });
});

it.each<[boolean, { current: number; total: number } | null, string | null]>([
  [true, { current: 2, total: 5 }, 'Installing 2 of 5 mods...'],
  [true, { current: 5, total: 5 }, 'Launching...'],
  [true, { current: 0, total: 0 }, null],
  [true, null, null],
  [false, { current: 2, total: 5 }, null],
])('progress pill, connecting %s with %o: %s', (connecting, progress, expected) => {
  expect(progressText(connecting, progress)).toBe(expected);
});

describe('Install / Repair', () => {
  it.each<[string, ServerState, string, boolean, string]>([
    ['Steamcmd', 'offline', 'SteamCMD Install', false, 'Download or repair server files'],
    ['FivemArtifact', 'online', 'Download Artifact', false, 'Download or repair server files'],
    ['Steamcmd', 'starting', 'Installing…', true, 'Download or repair server files'],
    ['FivemArtifact', 'stopping', 'Download Artifact', true, 'Download or repair server files'],
    ['Modrinth', 'offline', 'Install / Repair', true, 'Auto-install not available for this server type'],
    ['GitHub', 'offline', 'Install / Repair', true, 'Auto-install not available for this server type'],
    ['Custom', 'starting', 'Installing…', true, 'Auto-install not available for this server type'],
    ['', 'offline', 'Install / Repair', true, 'Auto-install not available for this server type'],
  ])('%s while %s', (updateType, state, label, disabled, tooltip) => {
    expect(installRepair(server('s', { updateType, state }))).toEqual({ label, disabled, tooltip });
  });
});

describe('progress acceptance', () => {
  it.each<[string, unknown, string | undefined, boolean]>([
    ['this server', { serverId: 'a', current: 1, total: 2 }, 'a', true],
    ['another server', { serverId: 'b', current: 1, total: 2 }, 'a', false],
    ['no server id', { current: 1, total: 2 }, 'a', true],
    ['a route without id', { serverId: 'b', current: 1, total: 2 }, undefined, true],
    ['no payload', null, 'a', false],
    ['a text payload', 'x', 'a', false],
  ])('%s', (_name, payload, routeId, accepted) => {
    expect(acceptsProgress(payload, routeId)).toBe(accepted);
  });
});
