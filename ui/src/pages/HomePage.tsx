import { Search } from 'lucide-react';
import { useState } from 'react';
import { useNavigate } from 'react-router';

import { WorldCard } from '../home/WorldCard';
import { playerTotal, visibleWorlds, worldsSubtitle, worldTabs, type WorldFilter } from '../home/worldList';
import { serverPath } from '../paths';
import { useServerStore } from '../stores/serverStore';

// Ten placeholders, fading out towards the end of the grid.
const SKELETON_OPACITY = [
  'opacity-100',
  'opacity-95',
  'opacity-90',
  'opacity-90',
  'opacity-80',
  'opacity-75',
  'opacity-70',
  'opacity-70',
  'opacity-60',
  'opacity-60',
];

function LoadingWorlds() {
  return (
    <div>
      <div className="world-grid" aria-hidden>
        {SKELETON_OPACITY.map((opacity, i) => (
          <div key={i} className={`world-card-skeleton ${opacity}`} />
        ))}
      </div>
      <p className="mt-4 text-center text-[12px] italic opacity-30">Loading worlds</p>
    </div>
  );
}

// The grid of every managed server under "Pick Your World".
export function HomePage() {
  const servers = useServerStore((s) => s.servers);
  const statuses = useServerStore((s) => s.statuses);
  const loading = useServerStore((s) => s.loading);
  const navigate = useNavigate();
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<WorldFilter>('all');

  const worlds = visibleWorlds(servers, search, filter);

  let body;
  if (loading) body = <LoadingWorlds />;
  else if (worlds.length === 0) body = <p className="mt-16 text-center text-[13px] text-kv-muted">No servers match.</p>;
  else
    body = (
      <div className="world-grid stagger-children">
        {worlds.map((s) => (
          <WorldCard
            key={s.id}
            server={s}
            playerCount={statuses[s.id]?.playerCount}
            onClick={() => navigate(serverPath(s.id))}
          />
        ))}
      </div>
    );

  return (
    <div className="flex h-full flex-col">
      <header className="kv-page-header flex flex-wrap items-center gap-x-6 gap-y-3 px-6 py-4">
        <div>
          <h1 className="m-0 text-[18px] font-bold">Pick Your World</h1>
          {/* No count while the list loads: the one shown would be the list before it. */}
          <p className="m-0 mt-0.5 text-[12px] text-kv-muted" data-testid="worlds-subtitle">
            {loading ? '\u00a0' : worldsSubtitle(servers, playerTotal(statuses))}
          </p>
        </div>
        <div className="flex items-center gap-1">
          {worldTabs(servers).map((tab) => (
            <button
              key={tab.key}
              type="button"
              className={tab.key === filter ? 'home-filter-tab active' : 'home-filter-tab'}
              aria-pressed={tab.key === filter}
              onClick={() => setFilter(tab.key)}
            >
              {tab.label}
              {tab.count > 0 && <span className="opacity-60">{tab.count}</span>}
            </button>
          ))}
        </div>
        <div className="home-search ml-auto">
          <Search size={14} className="home-search-icon" aria-hidden />
          <input
            className="kv-search"
            placeholder="Search…"
            aria-label="Search servers"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </div>
      </header>
      <div className="min-h-0 flex-1 overflow-auto p-6">{body}</div>
    </div>
  );
}
