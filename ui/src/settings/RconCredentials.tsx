import { useCallback, useState } from 'react';

import { useFirstServerChoice } from '../components/useFirstServerChoice';
import { invoke } from '../shell';
import type { ServerSummary } from '../types';
import { SaveLabel, SecretInput, SettingsNote } from './SettingsLayout';
import { ServerPicker } from './ServerPicker';
import { useFlash } from './useFlash';

// One server's console password, kept in the OS keychain.
export function RconCredentials({ servers }: { servers: ServerSummary[] }) {
  const [serverId, setServerId] = useState(() => servers[0]?.id ?? '');
  const [password, setPassword] = useState('');
  const [saving, setSaving] = useState(false);
  const [saved, flashSaved] = useFlash(2000);

  const choose = useCallback((id: string) => {
    setServerId(id);
    setPassword('');
  }, []);
  useFirstServerChoice(serverId, servers, choose);

  const save = async () => {
    if (!serverId) return;
    setSaving(true);
    try {
      await invoke('save_rcon_password', { serverId, password });
      flashSaved();
    } catch {
      // silent
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="settings-stack">
      <SettingsNote>Passwords are stored in the OS keychain, never on disk in plaintext.</SettingsNote>
      <ServerPicker servers={servers} value={serverId} onChange={choose} />
      <div className="settings-line">
        <SecretInput
          placeholder="RCON password"
          aria-label="RCON password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <button type="button" className="kv-btn kv-btn-ghost" disabled={saving || !serverId} onClick={() => void save()}>
          <SaveLabel saved={saved} idle="Save" />
        </button>
      </div>
    </div>
  );
}
