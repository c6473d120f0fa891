// Console lines of one server: the stored ones from get_server_logs and the live ones pushed as events.

export interface LogEntry {
  timestamp: number;
  level: string;
  message: string;
}

export const MAX_LOG_LINES = 5000;

// The level the back end stores for an output line; letter case matters.
export function levelOf(text: string): string {
  if (text.includes('ERROR') || text.includes('FATAL')) return 'ERROR';
  if (text.includes('WARN')) return 'WARN';
  return 'INFO';
}

const LEVEL_COLOURS: Record<string, string> = {
  ERROR: '#f87171',
  WARN: '#fbbf24',
  INFO: 'rgba(228,231,240,0.7)',
  DEBUG: 'rgba(228,231,240,0.35)',
};
const OTHER_LEVEL_COLOUR = 'rgba(228,231,240,0.5)';

export function levelColour(level: string): string {
  return LEVEL_COLOURS[level.toUpperCase()] ?? OTHER_LEVEL_COLOUR;
}

// ERRO, WARN, INFO, DEBU ...
export function levelLabel(level: string): string {
  return level.toUpperCase().slice(0, 4);
}

// Hours, minutes and seconds of the local day on the 24-hour clock.
export function timeOfDay(unixSeconds: number, locale?: string): string {
  return new Date(unixSeconds * 1000).toLocaleTimeString(locale, {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hourCycle: 'h23',
  });
}

// The back end answers newest first by whole seconds, one second's lines in their insert order: a stable
// sort by time gives oldest first and keeps that order within each second.
export function oldestFirst(stored: LogEntry[]): LogEntry[] {
  return [...stored].sort((a, b) => a.timestamp - b.timestamp);
}

// A pushed output line as it joins the list.
export function liveLine(text: string, now = Date.now()): LogEntry {
  return { timestamp: Math.floor(now / 1000), level: levelOf(text), message: text };
}

// Appends and keeps only the newest MAX_LOG_LINES.
export function withLine(lines: LogEntry[], line: LogEntry): LogEntry[] {
  const next = lines.length >= MAX_LOG_LINES ? lines.slice(lines.length - MAX_LOG_LINES + 1) : lines.slice();
  next.push(line);
  return next;
}
