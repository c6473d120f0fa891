import { useState } from 'react';

import { invoke } from '../shell';
import { SaveLabel, SecretInput, SettingsNote } from './SettingsLayout';
import { useFlash } from './useFlash';

// The local credential for signing in while the panel is offline.
export function OfflineLogin() {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [saving, setSaving] = useState(false);
  const [saved, flashSaved] = useFlash(2500);
  const ready = username.trim() !== '' && password !== '';

  const set = async () => {
    if (!ready) return;
    setSaving(true);
    try {
      await invoke('set_local_credential', { username: username.trim(), password });
      flashSaved();
      setPassword('');
    } catch {
      // silent: the fields keep their text
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="settings-stack">
      <SettingsNote>
        Set a local credential so you can sign in when VelmoraCP is offline. Stored as an Argon2id hash, never in
        plaintext.
      </SettingsNote>
      <input
        className="kv-input kv-input-rounded settings-input"
        placeholder="Username"
        aria-label="Offline login username"
        autoComplete="off"
        value={username}
        onChange={(e) => setUsername(e.target.value)}
      />
      <div className="settings-line">
        <SecretInput
          placeholder="Password"
          aria-label="Offline login password"
          autoComplete="off"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <button type="button" className="kv-btn kv-btn-ghost" disabled={saving || !ready} onClick={() => void set()}>
          <SaveLabel saved={saved} idle="Set" />
        </button>
      </div>
    </div>
  );
}
