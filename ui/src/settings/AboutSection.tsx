import { Bug, LifeBuoy, Shield } from 'lucide-react';

import { openUrl } from '../shell';
import { SITE_HOST, siteUrl } from '../site';
import { SettingRow } from './SettingsLayout';

export interface AboutSectionProps {
  // The application version; null when the query failed, undefined while it runs.
  version: string | null | undefined;
  onReportProblem: () => void;
  onReadPrivacy: () => void;
}

export function AboutSection({ version, onReportProblem, onReadPrivacy }: AboutSectionProps) {
  return (
    <>
      <SettingRow label="App version" description="Current QUILM build">
        <span className="settings-version">{version === null ? '-' : version === undefined ? '' : `v${version}`}</span>
      </SettingRow>
      <SettingRow label="Report a problem" description="Sends a bug report with the page, app version, and OS filled in.">
        <button type="button" className="kv-btn kv-btn-ghost" title="Open bug report form" onClick={onReportProblem}>
          <Bug size={13} /> Open form
        </button>
      </SettingRow>
      <SettingRow label="Support" description={`Open a support ticket on ${SITE_HOST}.`}>
        <button
          type="button"
          className="kv-btn kv-btn-ghost"
          onClick={() => {
            openUrl(siteUrl('/account/tickets/create')).catch(() => {});
          }}
        >
          <LifeBuoy size={13} /> New ticket
        </button>
      </SettingRow>
      <SettingRow label="Privacy" description="What QUILM sends, to whom, and what it keeps on this computer.">
        <button type="button" className="kv-btn kv-btn-ghost" onClick={onReadPrivacy}>
          <Shield size={13} /> Read
        </button>
      </SettingRow>
    </>
  );
}
