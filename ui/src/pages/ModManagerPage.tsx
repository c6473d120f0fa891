import { CircleCheck, Download, ExternalLink, Package, RefreshCw, TriangleAlert } from 'lucide-react';
import { useState } from 'react';
import { useNavigate, useParams } from 'react-router';

import { ServerSelect } from '../components/ServerSelect';
import { useFirstServerChoice } from '../components/useFirstServerChoice';
import { modCounts, NO_ACCENT, sectionLabels, updatesText, type ModItem } from '../mods/modList';
import { ModRow } from '../mods/ModRow';
import { useModManager } from '../mods/useModManager';
import { serverPath } from '../paths';
import { useServerStore } from '../stores/serverStore';
import { useCssVars } from '../theme/useCssVars';

function Skeleton() {
  return (
    <div className="kv-surface-card mods-table" data-testid="mods-skeleton">
      {[0, 1, 2, 3, 4].map((i) => (
        <div key={i} className={`mods-skeleton-row${i < 4 ? ' kv-row-divider-soft' : ''}`}>
          <div className="mods-skeleton-bar" />
        </div>
      ))}
    </div>
  );
}

function EmptyState({ accent }: { accent: string }) {
  const icon = useCssVars<HTMLSpanElement>({ '--pkg-color': accent });
  return (
    <div className="mods-empty">
      <span ref={icon} className="mod-pkg-icon mods-empty-icon">
        <Package size={28} />
      </span>
      <p className="mods-empty-title">No mods configured</p>
      <p className="mods-empty-text">Add mods to this server's JSON manifest to manage them here.</p>
    </div>
  );
}

interface ModTableProps {
  mods: ModItem[];
  accent: string;
  toggling: string | null;
  downloading: string | null;
  onToggle: (mod: ModItem, enabled: boolean) => void;
  onDownload: (mod: ModItem) => void;
}

function ModTable({ mods, accent, toggling, downloading, onToggle, onDownload }: ModTableProps) {
  const labels = sectionLabels(mods);
  return (
    <div role="table" aria-label="Mods" className="kv-surface-card mods-table mods-table-grid">
      <div role="row" className="mods-grid kv-table-head-row table-head-cells">
        <div role="columnheader">Mod</div>
        <div role="columnheader">Type</div>
        <div role="columnheader">Source</div>
        <div role="columnheader" className="text-right">Version</div>
        <div role="columnheader" />
        <div role="columnheader" className="text-right">On</div>
      </div>
      {labels.required && <div className="mods-section-label-required">Required</div>}
      {mods.map((mod, i) => (
        <ModRow
          key={mod.id}
          mod={mod}
          isLast={i === mods.length - 1}
          showOptionalLabel={labels.optionalBefore[i]}
          accent={accent}
          toggling={toggling === mod.id}
          downloading={downloading === mod.id}
          onToggle={onToggle}
          onDownload={onDownload}
        />
      ))}
    </div>
  );
}

// The server-side mods of one server: toggles, downloads, the update check and the install of all.
export function ModManagerPage() {
  const { id: routeId } = useParams();
  const servers = useServerStore((s) => s.servers);
  const navigate = useNavigate();
  const [initialId] = useState(() => routeId ?? servers[0]?.id ?? '');
  const manager = useModManager(initialId);
  const { serverId, mods, loading, checking, installing, error, notice, checked, select } = manager;

  useFirstServerChoice(serverId, servers, select);

  const current = servers.find((s) => s.id === serverId);
  const accent = current?.accentColor || NO_ACCENT;
  const counts = modCounts(mods);

  return (
    <div className="mods-page">
      <header className="kv-page-header mods-header">
        <div className="min-w-0">
          <h1 className="mods-title">Mod Manager</h1>
          {current && (
            <p className="mods-subtitle">
              {current.displayName} · {counts.enabled}/{counts.total} enabled
              {counts.updates > 0 && <span className="mods-update-count">{updatesText(counts.updates)}</span>}
            </p>
          )}
        </div>
        <div className="mods-actions">
          <ServerSelect label="Filter mods" servers={servers} value={serverId} onChange={select} />
          {counts.modrinthReady && (
            <button type="button" className="kv-btn kv-btn-primary" disabled={installing || loading} onClick={() => void manager.install()}>
              <Download size={13} className={installing ? 'animate-spin' : undefined} />
              {installing ? 'Installing…' : 'Install Mods'}
            </button>
          )}
          <button type="button" className="kv-btn kv-btn-ghost" disabled={checking || loading} onClick={() => void manager.checkUpdates()}>
            <RefreshCw size={13} className={checking ? 'animate-spin' : undefined} />
            {checking ? 'Checking…' : 'Check Updates'}
          </button>
          <button type="button" className="kv-btn kv-btn-ghost" onClick={() => navigate(serverPath(serverId))}>
            <ExternalLink size={13} />
            Go to Server
          </button>
        </div>
      </header>

      <div className="mods-body">
        {error && (
          <div className="kv-banner-error mods-banner" role="alert">
            <TriangleAlert size={14} />
            <span>{error}</span>
          </div>
        )}
        {notice && (
          <div className="kv-banner-success mods-banner" role="status">
            <CircleCheck size={14} />
            <span>{notice}</span>
          </div>
        )}
        {checked && manager.checkedAll && counts.updates === 0 && !error && (
          <div className="kv-banner-success mods-banner" role="status">
            <CircleCheck size={14} />
            <span>All mods are up to date.</span>
          </div>
        )}
        {loading ? (
          <Skeleton />
        ) : mods.length === 0 ? (
          <EmptyState accent={accent} />
        ) : (
          <ModTable
            mods={mods}
            accent={accent}
            toggling={manager.toggling}
            downloading={manager.downloading}
            onToggle={(mod, enabled) => void manager.toggle(mod, enabled)}
            onDownload={(mod) => void manager.download(mod)}
          />
        )}
      </div>
    </div>
  );
}
