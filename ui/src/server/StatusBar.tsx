import { ExternalLink } from 'lucide-react';

import { StateDot } from '../components/StateDot';
import { SITE_HOST } from '../site';
import type { ServerStatus, ServerSummary } from '../types';
import { communityUrl, openQuietly, pellivarUrl } from './links';

export function StatusBar({ server, status }: { server: ServerSummary; status: ServerStatus | undefined }) {
  return (
    <footer className="server-home-statusbar">
      <StateDot state={server.state} className="world-card-status-dot" />
      <span>{server.displayName}</span>
      <span className="server-statusbar-faded">·</span>
      <span>{server.game}</span>
      {status?.version && (
        <>
          <span className="server-statusbar-faded">·</span>
          <span>v{status.version}</span>
        </>
      )}
      <span className="server-statusbar-links">
        <button type="button" className="server-statusbar-link" onClick={() => openQuietly(communityUrl(server.displayName))}>
          {SITE_HOST}
          <ExternalLink size={10} aria-hidden />
        </button>
        <button type="button" className="server-statusbar-link server-statusbar-faded" onClick={() => openQuietly(pellivarUrl())}>
          Pellivar
        </button>
      </span>
    </footer>
  );
}
