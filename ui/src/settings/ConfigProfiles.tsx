import { Check, Plus, RefreshCw, Star } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import { useFirstServerChoice } from '../components/useFirstServerChoice';
import { invoke } from '../shell';
import type { ServerSummary } from '../types';
import { SettingsNote } from './SettingsLayout';
import { ServerPicker } from './ServerPicker';

// A profile as list_profiles answers it.
export interface ConfigProfile {
  id: string;
  server_id: string;
  name: string;
  config_json: string;
  is_active: boolean;
  created_at: number;
}

// Named configuration sets of one server: list, create (with an empty configuration) and activate.
export function ConfigProfiles({ servers }: { servers: ServerSummary[] }) {
  const [serverId, setServerId] = useState(() => servers[0]?.id ?? '');
  const [profiles, setProfiles] = useState<ConfigProfile[]>([]);
  const [loading, setLoading] = useState(false);
  const [name, setName] = useState('');
  const [creating, setCreating] = useState(false);
  const [activating, setActivating] = useState<string | null>(null);
  const creatingNow = useRef(false);
  const selected = useRef(serverId);
  selected.current = serverId;
  useFirstServerChoice(serverId, servers, setServerId);

  // A list answer for a server that is no longer chosen is dropped.
  const refresh = async (id: string) => {
    const list = await invoke<ConfigProfile[] | null>('list_profiles', { serverId: id });
    if (selected.current === id) setProfiles(list ?? []);
  };

  useEffect(() => {
    if (!serverId) return;
    setLoading(true);
    refresh(serverId)
      .catch(() => {})
      .finally(() => setLoading(false));
  }, [serverId]);

  const create = async () => {
    const trimmed = name.trim();
    if (!trimmed || !serverId || creatingNow.current) return;
    creatingNow.current = true;
    setCreating(true);
    try {
      await invoke('create_profile', { serverId, name: trimmed, configJson: '{}' });
      setName('');
      await refresh(serverId);
    } catch {
      // silent
    } finally {
      creatingNow.current = false;
      setCreating(false);
    }
  };

  const activate = async (profile: ConfigProfile) => {
    setActivating(profile.id);
    try {
      await invoke('activate_profile', { profileId: profile.id });
      setProfiles((list) => list.map((p) => ({ ...p, is_active: p.id === profile.id })));
    } catch {
      // silent
    } finally {
      setActivating(null);
    }
  };

  return (
    <div className="settings-stack">
      <SettingsNote>
        Named sets of server configuration. Create a profile to save the current config, then switch between them
        without losing your previous settings.
      </SettingsNote>
      <ServerPicker servers={servers} value={serverId} onChange={setServerId} />
      {loading ? (
        <p className="settings-note">Loading…</p>
      ) : profiles.length === 0 ? (
        <p className="settings-profiles-empty">No profiles yet. Create one below.</p>
      ) : (
        <ul className="settings-profiles" aria-label="Profiles">
          {profiles.map((p) => (
            <li key={p.id} className={`settings-profile kv-row-divider-soft${p.is_active ? ' profile-active-row' : ''}`}>
              {p.is_active ? (
                <>
                  <Star size={12} className="settings-profile-star" />
                  <span className="settings-profile-name active">{p.name}</span>
                  <span className="profile-active-chip">ACTIVE</span>
                </>
              ) : (
                <>
                  <span className="settings-profile-name">{p.name}</span>
                  <button
                    type="button"
                    className="kv-btn kv-btn-ghost settings-small-btn"
                    disabled={activating === p.id}
                    onClick={() => void activate(p)}
                  >
                    <Check size={12} className={activating === p.id ? 'animate-spin' : undefined} />
                    Activate
                  </button>
                </>
              )}
            </li>
          ))}
        </ul>
      )}
      <div className="settings-line">
        <input
          className="kv-input kv-input-rounded settings-input"
          placeholder="New profile name…"
          aria-label="New profile name"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void create();
          }}
        />
        <button
          type="button"
          className="kv-btn kv-btn-ghost"
          disabled={creating || !name.trim() || !serverId}
          onClick={() => void create()}
        >
          {creating ? <RefreshCw size={13} className="animate-spin" /> : <Plus size={13} />}
          Create
        </button>
      </div>
    </div>
  );
}
