import { useNavigate, useParams } from 'react-router';

import { ServerBackground, HeroBackdrop } from '../server/ServerBackdrop';
import { DEFAULT_ACCENT } from '../server/heroRules';
import { ManualDownloadsDialog } from '../server/ManualDownloadsDialog';
import { openQuietly, serverUpdatesUrl, updatesUrl } from '../server/links';
import { ServerHero } from '../server/ServerHero';
import { AnnouncementsPanel, PatchNotesPanel } from '../server/SidePanels';
import { StatusBar } from '../server/StatusBar';
import { usePanels, type Panels } from '../server/usePanels';
import { useConnect } from '../server/useConnect';
import { useAuthStore } from '../stores/authStore';
import { isAdmin } from '../stores/roles';
import { useServerStore } from '../stores/serverStore';
import { cssUrl } from '../theme/cssUrl';
import { useCssVars } from '../theme/useCssVars';
import type { ServerSummary } from '../types';

function NotFound() {
  const navigate = useNavigate();
  return (
    <div className="server-not-found">
      <p>Server not found.</p>
      <button type="button" className="kv-btn kv-btn-ghost" onClick={() => navigate('/')}>
        Go back
      </button>
    </div>
  );
}

function ServerView({ server, routeId, panels }: { server: ServerSummary; routeId: string; panels: Panels }) {
  const status = useServerStore((s) => s.statuses[routeId]);
  const operator = isAdmin(useAuthStore((s) => s.user));
  const flow = useConnect(server, routeId);
  const accent = server.accentColor || DEFAULT_ACCENT;
  const rootRef = useCssVars<HTMLDivElement>({
    '--card-accent': accent,
    '--hero-glow': `radial-gradient(ellipse at 50% -10%, ${accent}20 0%, transparent 55%)`,
    '--center-glow': `radial-gradient(ellipse at 50% 40%, ${accent}22 0%, transparent 65%)`,
    '--banner-url': cssUrl(server.banner),
  });

  return (
    <div ref={rootRef} className="server-home">
      <ServerBackground server={server} />
      <div className="server-home-panels">
        <AnnouncementsPanel
          items={panels.news}
          loading={panels.newsLoading}
          accent={accent}
          onAction={() => openQuietly(updatesUrl())}
        />
        <main className="server-home-center">
          <HeroBackdrop displayName={server.displayName} />
          <ServerHero server={server} status={status} routeId={routeId} operator={operator} flow={flow} />
        </main>
        <PatchNotesPanel
          items={panels.changelog}
          loading={panels.changelogLoading}
          accent={accent}
          onAction={() => openQuietly(serverUpdatesUrl(routeId))}
        />
      </div>
      <StatusBar server={server} status={status} />
      {flow.dialog && (
        <ManualDownloadsDialog
          serverId={server.id}
          items={flow.dialog.items}
          failed={flow.dialog.failed}
          onClose={flow.closeDialog}
          onDone={flow.finishDialog}
        />
      )}
    </div>
  );
}

// Everything local to one server; a new id starts afresh.
function ServerScreen({ routeId }: { routeId: string | undefined }) {
  const panels = usePanels(routeId);
  const server = useServerStore((s) => s.servers.find((entry) => entry.id === routeId));
  if (!server || routeId === undefined) return <NotFound />;
  return <ServerView server={server} routeId={routeId} panels={panels} />;
}

// One server's page at "/servers/:id": run controls for an operator, the connect flow for a player.
export function ServerPage() {
  const { id } = useParams();
  return <ServerScreen key={id ?? ''} routeId={id} />;
}
