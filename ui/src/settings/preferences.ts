// The four stored preference switches: how a read sets a switch, when the default is written back, and
// which keys a Save sends.

export const PREFERENCES = [
  { key: 'auto_refresh', fallback: true },
  { key: 'crash_notifications', fallback: true },
  { key: 'update_notifications', fallback: true },
  { key: 'confirm_launch', fallback: false },
] as const;

export type PreferenceKey = (typeof PREFERENCES)[number]['key'];

// What get_setting answered: a stored text, no row (null), a failure, or nothing yet.
export type ReadOutcome = { kind: 'value'; text: string } | { kind: 'missing' } | { kind: 'failed' } | { kind: 'pending' };

export interface Preference {
  value: boolean;
  read: ReadOutcome['kind'];
  // Flipped by the user since the screen opened.
  flipped: boolean;
}

export type Preferences = Record<PreferenceKey, Preference>;

export function initialPreferences(): Preferences {
  return Object.fromEntries(
    PREFERENCES.map(({ key, fallback }) => [key, { value: fallback, read: 'pending', flipped: false }]),
  ) as Preferences;
}

export const asText = (on: boolean) => (on ? 'true' : 'false');

// A stored text reads as on only when it is exactly "true"; missing or failed reads keep the default, and
// a switch the user flipped before the answer keeps the user's value.
export function afterRead(pref: Preference, outcome: ReadOutcome): Preference {
  if (outcome.kind === 'value' && !pref.flipped) return { ...pref, value: outcome.text === 'true', read: 'value' };
  return { ...pref, read: outcome.kind };
}

// Only a key with no row gets its default written back; a failed read may hide a stored value.
export function writesBack(outcome: ReadOutcome): boolean {
  return outcome.kind === 'missing';
}

export function readsSettled(prefs: Preferences): boolean {
  return PREFERENCES.every(({ key }) => prefs[key].read !== 'pending');
}

// The pairs a Save sends: every key, visible or not, except one whose read failed and whose switch the
// user left alone.
export function savedPairs(prefs: Preferences): { key: PreferenceKey; value: string }[] {
  return PREFERENCES.filter(({ key }) => prefs[key].read !== 'failed' || prefs[key].flipped).map(({ key }) => ({
    key,
    value: asText(prefs[key].value),
  }));
}
