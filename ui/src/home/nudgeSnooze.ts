// When the subscription nudge shows. The dismissal time lives in the page's local storage, one for
// every account that signs in on this computer.
import { isOwner } from '../stores/roles';
import type { SessionUser } from '../types';

export const NUDGE_DISMISSED_KEY = 'quilm_nudge_dismissed_at';
export const NUDGE_SNOOZE_MS = 7 * 24 * 60 * 60 * 1000;
const SUBSCRIBED_TIERS = new Set(['vashkel', 'morriden', 'quelfane', 'draxim']);

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// A missing, unreadable, zero or negative time does not snooze; a time in the future does.
export function nudgeSnoozed(now: number): boolean {
  let stored: string | null = null;
  try {
    stored = storage()?.getItem(NUDGE_DISMISSED_KEY) ?? null;
  } catch {
    return false;
  }
  if (!stored) return false;
  const dismissedAt = Number.parseInt(stored, 10);
  if (Number.isNaN(dismissedAt) || dismissedAt <= 0) return false;
  return now - dismissedAt < NUDGE_SNOOZE_MS;
}

// A failed write is ignored: the notice then stays hidden only while it is mounted.
export function rememberNudgeDismissal(now: number): void {
  try {
    storage()?.setItem(NUDGE_DISMISSED_KEY, String(now));
  } catch {
    // storage full or refused
  }
}

export function nudgeWanted(user: SessionUser | null): boolean {
  if (!user || isOwner(user)) return false;
  return !SUBSCRIBED_TIERS.has((user.donatorTier ?? '').trim().toLowerCase());
}
