// What the dashboard computes from the stores: counters, series, the table order and its cell texts.
import type { ServerState, ServerStatus, ServerSummary, SystemMetrics } from '../types';

export const HOT_COLOR = '#ef4444';

// value as a share of max in percent; 0 when max is 0 (or the share is no finite number).
export function percentOf(value: number, max: number): number {
  const share = (value / max) * 100;
  return Number.isFinite(share) ? share : 0;
}

// Bar width and heat: capped at 100, hot strictly above 80.
export function usagePercent(value: number, max: number): number {
  return Math.min(100, percentOf(value, max));
}

export const isHot = (percent: number) => percent > 80;

export interface Counters {
  servers: number;
  online: number;
  players: number;
  crashed: number;
  updates: number;
}

export function counters(servers: ServerSummary[], statuses: Record<string, ServerStatus>): Counters {
  let players = 0;
  for (const status of Object.values(statuses)) players += status.playerCount ?? 0;
  return {
    servers: servers.length,
    online: servers.filter((s) => s.state === 'online').length,
    players,
    crashed: servers.filter((s) => s.state === 'crashed').length,
    updates: servers.filter((s) => s.updateAvailable === true).length,
  };
}

export interface Series {
  cpu: number[];
  ram: number[];
  disk: number[];
}

export function series(history: SystemMetrics[]): Series {
  return {
    cpu: history.map((m) => m.cpuPercent),
    ram: history.map((m) => percentOf(m.ramUsedMb, m.ramTotalMb)),
    disk: history.map((m) => percentOf(m.diskUsedGb, m.diskTotalGb)),
  };
}

export const cpuDisplay = (m: SystemMetrics) => `${m.cpuPercent.toFixed(0)}%`;
export const ramDisplay = (m: SystemMetrics) => `${(m.ramUsedMb / 1024).toFixed(1)} / ${(m.ramTotalMb / 1024).toFixed(1)} GB`;
export const diskDisplay = (m: SystemMetrics) => `${m.diskUsedGb.toFixed(0)} / ${m.diskTotalGb.toFixed(0)} GB`;

const STATE_RANK = new Map<string, number>([
  ['crashed', 0],
  ['online', 1],
  ['starting', 2],
  ['stopping', 3],
  ['offline', 4],
  ['unknown', 5],
]);

export const stateRank = (state: ServerState | string) => STATE_RANK.get(state) ?? 5;

// A sorted copy; servers of equal rank keep the list's order (the sort is stable).
export function sortByState(servers: ServerSummary[]): ServerSummary[] {
  return [...servers].sort((a, b) => stateRank(a.state) - stateRank(b.state));
}

export function uptimeText(seconds: number): string {
  if (seconds < 60) return `${seconds}s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return minutes === 0 ? `${hours}h` : `${hours}h ${minutes}m`;
}

const present = <T,>(value: T | null | undefined): value is T => value !== null && value !== undefined;

export interface RowCells {
  players: string;
  version: string;
  uptime: string;
  cpu: { text: string; hot: boolean } | null;
  ram: string | null;
}

// The table's cells of one server; "-" stands for what the status does not tell.
export function rowCells(server: ServerSummary, status: ServerStatus | undefined): RowCells {
  const online = server.state === 'online' && status !== undefined;
  const count = online ? status.playerCount : undefined;
  const cpu = online && present(status.cpuPercent) ? status.cpuPercent : null;
  const ram = online && present(status.ramMb) ? status.ramMb : null;
  return {
    players: present(count) ? (status?.maxPlayers ? `${count}/${status.maxPlayers}` : `${count}`) : '-',
    version: status?.version || '-',
    uptime: online && status.uptimeSecs ? uptimeText(status.uptimeSecs) : '-',
    cpu: cpu === null ? null : { text: `${cpu.toFixed(0)}% CPU`, hot: isHot(cpu) },
    ram: ram === null ? null : `${(ram / 1024).toFixed(1)} GB`,
  };
}
