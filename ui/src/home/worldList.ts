// What the home grid lists: the filter tabs, their counts, the search and the header's subtitle.
import type { ServerStatus, ServerSummary } from '../types';

export type WorldFilter = 'all' | 'online' | 'offline' | 'updates';

export interface WorldTab {
  key: WorldFilter;
  label: string;
  count: number;
}

const isOnline = (s: ServerSummary) => s.state === 'online';

// "Offline" lists neither online nor crashed servers, yet its count is all minus online: a crashed server
// counts there and is listed under "All" only.
const keeps: Record<WorldFilter, (s: ServerSummary) => boolean> = {
  all: () => true,
  online: isOnline,
  offline: (s) => s.state !== 'online' && s.state !== 'crashed',
  updates: (s) => s.updateAvailable,
};

export function worldTabs(servers: ServerSummary[]): WorldTab[] {
  const online = servers.filter(isOnline).length;
  return [
    { key: 'all', label: 'All', count: servers.length },
    { key: 'online', label: 'Online', count: online },
    { key: 'offline', label: 'Offline', count: servers.length - online },
    { key: 'updates', label: 'Updates', count: servers.filter((s) => s.updateAvailable).length },
  ];
}

// The search text is lower-cased but not trimmed.
export function matchesSearch(server: ServerSummary, search: string): boolean {
  const q = search.toLowerCase();
  if (!q) return true;
  return (
    server.displayName.toLowerCase().includes(q) ||
    server.game.toLowerCase().includes(q) ||
    (server.tags ?? []).some((tag) => tag.toLowerCase().includes(q))
  );
}

// Sorted by name in the platform's locale, then searched and filtered.
export function visibleWorlds(servers: ServerSummary[], search: string, filter: WorldFilter): ServerSummary[] {
  return [...servers]
    .sort((a, b) => a.displayName.localeCompare(b.displayName))
    .filter((s) => matchesSearch(s, search) && keeps[filter](s));
}

export function playerTotal(statuses: Record<string, ServerStatus>): number {
  return Object.values(statuses).reduce((sum, s) => sum + (s.playerCount ?? 0), 0);
}

export function worldsSubtitle(servers: ServerSummary[], players: number): string {
  const online = servers.filter(isOnline).length;
  if (online === 0) return `${servers.length} servers · all offline`;
  return `${online} server${online === 1 ? '' : 's'} online · ${players} players`;
}
