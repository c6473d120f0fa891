// The panel's news and patch notes as the page shows them. The records are the panel's JSON passed through,
// so every field is read defensively: texts and numbers become text, anything else the empty text.
import { invoke } from '../shell';

export interface NewsItem {
  id: string;
  type: string;
  title: string;
  body: string;
  date: string;
}

export interface ChangelogEntry {
  version: string;
  date: string;
  items: string[];
}

export const NEWS_COLORS: Record<string, string> = {
  UPDATE: '#7c3aed',
  EVENT: '#f59e0b',
  NEWS: '#3b82f6',
  MAINTENANCE: '#ef4444',
};

// Exact, upper-case types only; anything else takes the server's accent.
export const newsColor = (type: string, accent: string) => (Object.hasOwn(NEWS_COLORS, type) ? NEWS_COLORS[type] : accent);

export function displayText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

const records = (reply: unknown): Record<string, unknown>[] =>
  Array.isArray(reply) ? reply.filter((r): r is Record<string, unknown> => !!r && typeof r === 'object' && !Array.isArray(r)) : [];

export function newsItems(reply: unknown): NewsItem[] {
  return records(reply).map((r) => ({
    id: displayText(r.id),
    type: displayText(r.type),
    title: displayText(r.title),
    body: displayText(r.body),
    date: displayText(r.date),
  }));
}

export function changelogEntries(reply: unknown): ChangelogEntry[] {
  return records(reply).map((r) => ({
    version: displayText(r.version),
    date: displayText(r.date),
    items: Array.isArray(r.items) ? r.items.map(displayText) : [],
  }));
}

// Any failure shows as an empty list.
export function fetchNews(serverId: string): Promise<NewsItem[]> {
  return invoke('fetch_launcher_news', { serverId }).then(newsItems, () => []);
}

export function fetchChangelog(serverId: string): Promise<ChangelogEntry[]> {
  return invoke('fetch_launcher_changelog', { serverId }).then(changelogEntries, () => []);
}
