// The preference switches of the settings screen: read one key after the other when the screen opens,
// stored only by Save.
import { useEffect, useRef, useState } from 'react';

import { invoke } from '../shell';
import {
  afterRead,
  asText,
  initialPreferences,
  PREFERENCES,
  readsSettled,
  savedPairs,
  writesBack,
  type PreferenceKey,
  type ReadOutcome,
} from './preferences';
import { useFlash } from './useFlash';

async function read(key: string): Promise<ReadOutcome> {
  try {
    const text = await invoke<string | null>('get_setting', { key });
    return text === null || text === undefined ? { kind: 'missing' } : { kind: 'value', text: String(text) };
  } catch {
    return { kind: 'failed' };
  }
}

export function usePreferences() {
  const [prefs, setPrefs] = useState(initialPreferences);
  const [saving, setSaving] = useState(false);
  const [saved, flashSaved] = useFlash(2000);
  const latest = useRef(prefs);
  latest.current = prefs;

  useEffect(() => {
    let open = true;
    void (async () => {
      for (const { key, fallback } of PREFERENCES) {
        const outcome = await read(key);
        if (!open) return;
        setPrefs((p) => ({ ...p, [key]: afterRead(p[key], outcome) }));
        if (writesBack(outcome)) await invoke('set_setting', { key, value: asText(fallback) }).catch(() => {});
      }
    })();
    return () => {
      open = false;
    };
  }, []);

  const flip = (key: PreferenceKey, value: boolean) => setPrefs((p) => ({ ...p, [key]: { ...p[key], value, flipped: true } }));

  const save = async () => {
    setSaving(true);
    try {
      await Promise.all(savedPairs(latest.current).map((pair) => invoke('set_setting', pair)));
      flashSaved();
    } catch {
      // silent: the button returns to "Save"
    } finally {
      setSaving(false);
    }
  };

  return { prefs, flip, save, saving, saved, canSave: !saving && readsSettled(prefs) };
}
