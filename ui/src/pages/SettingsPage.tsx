import { Bell, Folder, Key, Layers, RefreshCw, Shield, SquareTerminal, X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';

import { BugReportDialog } from '../components/BugReportDialog';
import { PrivacyDialog } from '../components/PrivacyDialog';
import { AboutSection } from '../settings/AboutSection';
import { ConfigProfiles } from '../settings/ConfigProfiles';
import { OfflineLogin } from '../settings/OfflineLogin';
import type { PreferenceKey } from '../settings/preferences';
import { RconCredentials } from '../settings/RconCredentials';
import { SaveLabel, SettingRow, SettingsSection, SettingToggle } from '../settings/SettingsLayout';
import { usePreferences } from '../settings/usePreferences';
import { getVersion } from '../shell';
import { useAuthStore } from '../stores/authStore';
import { isAdmin, isOwner } from '../stores/roles';
import { useServerStore } from '../stores/serverStore';

const ICON = 14;

// Stored preferences, console passwords, the offline credential, configuration profiles and about.
export function SettingsPage() {
  const user = useAuthStore((s) => s.user);
  const servers = useServerStore((s) => s.servers);
  const navigate = useNavigate();
  const { prefs, flip, save, saving, saved, canSave } = usePreferences();
  const [version, setVersion] = useState<string | null | undefined>(undefined);
  const [reportOpen, setReportOpen] = useState(false);
  const [privacyOpen, setPrivacyOpen] = useState(false);

  useEffect(() => {
    getVersion().then(
      (v) => setVersion(v),
      () => setVersion(null),
    );
  }, []);

  const toggle = (key: PreferenceKey, label: string, description: string) => (
    <SettingRow label={label} description={description}>
      <SettingToggle label={label} value={prefs[key].value} onChange={(v) => flip(key, v)} />
    </SettingRow>
  );
  const admin = isAdmin(user);

  return (
    <div className="settings-page">
      <div className="settings-column">
        <header className="settings-header">
          <div>
            <h1 className="settings-title">Settings</h1>
            <p className="settings-subtitle">Persisted locally · all changes saved per server</p>
          </div>
          <div className="settings-header-actions">
            <button type="button" className="kv-btn kv-btn-primary" disabled={!canSave} onClick={() => void save()}>
              {saving ? 'Saving…' : <SaveLabel saved={saved} idle="Save" />}
            </button>
            <button type="button" className="kv-winbtn" title="Close" aria-label="Close" onClick={() => navigate(-1)}>
              <X size={16} />
            </button>
          </div>
        </header>

        <SettingsSection title="Monitoring" icon={<RefreshCw size={ICON} />}>
          {toggle('auto_refresh', 'Auto-refresh status', 'Poll server status every 10 seconds in the background')}
        </SettingsSection>
        {admin && (
          <SettingsSection title="Notifications" icon={<Bell size={ICON} />}>
            {toggle('crash_notifications', 'Crash alerts', 'Notify when a server process exits unexpectedly')}
            {toggle('update_notifications', 'Update available', 'Notify when a new server version is detected')}
          </SettingsSection>
        )}
        {admin && (
          <SettingsSection title="Safety" icon={<Shield size={ICON} />}>
            {toggle('confirm_launch', 'Confirm before launch', 'Show a confirmation dialog before launching a server')}
          </SettingsSection>
        )}
        {admin && (
          <SettingsSection title="RCON Credentials" icon={<SquareTerminal size={ICON} />}>
            <RconCredentials servers={servers} />
          </SettingsSection>
        )}
        {isOwner(user) && (
          <SettingsSection title="Offline Login" icon={<Key size={ICON} />}>
            <OfflineLogin />
          </SettingsSection>
        )}
        {admin && (
          <SettingsSection title="Config Profiles" icon={<Layers size={ICON} />}>
            <ConfigProfiles servers={servers} />
          </SettingsSection>
        )}
        <SettingsSection title="About" icon={<Folder size={ICON} />}>
          <AboutSection
            version={version}
            onReportProblem={() => setReportOpen(true)}
            onReadPrivacy={() => setPrivacyOpen(true)}
          />
        </SettingsSection>
      </div>
      <BugReportDialog open={reportOpen} onClose={() => setReportOpen(false)} pageUrl="/settings" />
      <PrivacyDialog open={privacyOpen} onClose={() => setPrivacyOpen(false)} />
    </div>
  );
}
