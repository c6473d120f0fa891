import { ChevronRight } from 'lucide-react';
import { useNavigate } from 'react-router';

import { StateDot } from '../components/StateDot';
import { serverPath } from '../paths';
import { useCssVars } from '../theme/useCssVars';
import type { ServerStatus, ServerSummary } from '../types';
import { rowCells, sortByState } from './figures';

const NO_ACCENT = '#7c3aed';

function nameClass(state: string): string {
  if (state === 'crashed') return 'dash-name dash-hot';
  if (state === 'online') return 'dash-name';
  return 'dash-name text-fade-50';
}

function ServerRow({ server, status, isLast }: { server: ServerSummary; status: ServerStatus | undefined; isLast: boolean }) {
  const navigate = useNavigate();
  const swatch = useCssVars<HTMLSpanElement>({ '--swatch-color': server.accentColor || NO_ACCENT });
  const cells = rowCells(server, status);
  return (
    <div
      role="row"
      className={`dash-grid dash-row${isLast ? '' : ' kv-row-divider-soft'}`}
      onClick={() => navigate(serverPath(server.id))}
    >
      <div role="cell" className="dash-cell-server">
        <span ref={swatch} className="dash-row-swatch" />
        <StateDot state={server.state} className="dot-6" />
        <span className={nameClass(server.state)}>{server.displayName}</span>
        {server.updateAvailable && <span className="upd-chip">UPD</span>}
      </div>
      <div role="cell" className="dash-cell-game">{server.game}</div>
      <div role="cell" className="dash-cell-num">{cells.players}</div>
      <div role="cell" className="dash-cell-num font-mono">{cells.version}</div>
      <div role="cell" className="dash-cell-num">{cells.uptime}</div>
      <div role="cell" className="dash-cell-num dash-cell-usage">
        {cells.cpu || cells.ram ? (
          <>
            {cells.cpu && <span className={cells.cpu.hot ? 'dash-hot' : 'text-kv-muted'}>{cells.cpu.text}</span>}
            {cells.ram && <span className="text-kv-muted">{cells.ram}</span>}
          </>
        ) : (
          <span className="text-kv-dim">-</span>
        )}
      </div>
      <div role="cell" className="dash-chevron">
        <ChevronRight size={14} />
      </div>
    </div>
  );
}

const HEADERS = ['Server', 'Game', 'Players', 'Version', 'Uptime', 'CPU / RAM', ''];

export function ServerTable({ servers, statuses }: { servers: ServerSummary[]; statuses: Record<string, ServerStatus> }) {
  const rows = sortByState(servers);
  return (
    <div role="table" aria-label="All Servers" className="kv-surface-card dash-table">
      <div role="row" className="dash-grid kv-table-head-row table-head-cells">
        {HEADERS.map((h, i) => (
          <div role="columnheader" key={i} className={i >= 2 && i <= 5 ? 'text-right' : undefined}>
            {h}
          </div>
        ))}
      </div>
      {rows.map((s, i) => (
        <ServerRow key={s.id} server={s} status={statuses[s.id]} isLast={i === rows.length - 1} />
      ))}
    </div>
  );
}
