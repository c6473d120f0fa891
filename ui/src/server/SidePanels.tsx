import { ChevronRight, Clock, ExternalLink, TriangleAlert } from 'lucide-react';
import type { ReactNode } from 'react';

import { useCssVars } from '../theme/useCssVars';
import { newsColor, type ChangelogEntry, type NewsItem } from './panelRecords';

// Placeholder opacities by position; 10 % beyond the sixth.
const SKELETON_OPACITY = ['opacity-100', 'opacity-80', 'opacity-60', 'opacity-40', 'opacity-20', 'opacity-10'];

export function PanelSkeleton({ rows }: { rows: number }) {
  return (
    <div className="panel-skeleton" data-testid="panel-skeleton">
      {Array.from({ length: rows }, (_, i) => (
        <div key={i} className={`panel-skeleton-block ${SKELETON_OPACITY[Math.min(i, SKELETON_OPACITY.length - 1)]}`} />
      ))}
      <p className="panel-skeleton-caption">Loading</p>
    </div>
  );
}

export function PanelEmptyState({ label, hint }: { label: string; hint: string }) {
  return (
    <div className="panel-empty">
      <TriangleAlert size={18} aria-hidden />
      <p className="panel-empty-label">{label}</p>
      <p className="panel-empty-hint">{hint}</p>
    </div>
  );
}

export function NewsItemView({ item, accent }: { item: NewsItem; accent: string }) {
  const color = newsColor(item.type, accent);
  const badge = useCssVars<HTMLSpanElement>({ '--news-color': color, '--news-bg': `${color}1a`, '--news-border': `${color}30` });
  return (
    <article className="news-item">
      <span ref={badge} className="news-type-badge news-type-badge-themed">
        {item.type}
      </span>
      <h3 className="news-item-title">{item.title}</h3>
      <p className="news-item-body">{item.body}</p>
      <p className="news-item-date">
        <Clock size={10} aria-hidden />
        {item.date}
      </p>
    </article>
  );
}

export function ChangelogEntryView({ entry, accent }: { entry: ChangelogEntry; accent: string }) {
  const root = useCssVars<HTMLElement>({ '--card-accent': accent, '--changelog-version-color': accent });
  return (
    <article ref={root} className="changelog-entry">
      <div className="changelog-head">
        <span className="changelog-version changelog-version-themed">{entry.version}</span>
        <span className="changelog-date">{entry.date}</span>
      </div>
      <ul className="changelog-items">
        {entry.items.map((line, i) => (
          <li key={i}>{line}</li>
        ))}
      </ul>
    </article>
  );
}

interface SidePanelProps {
  side: 'left' | 'right';
  label: string;
  action: string;
  actionIcon: ReactNode;
  onAction: () => void;
  children: ReactNode;
}

function SidePanel({ side, label, action, actionIcon, onAction, children }: SidePanelProps) {
  return (
    <aside className={`server-side-panel server-side-panel-${side}`} aria-label={label}>
      <div className="panel-header">
        <span className="panel-label">{label}</span>
        <button type="button" className="panel-action-btn" onClick={onAction}>
          {action}
          {actionIcon}
        </button>
      </div>
      <div className="panel-scroll">{children}</div>
    </aside>
  );
}

export interface NewsPanelProps<T> {
  items: T[];
  loading: boolean;
  accent: string;
  onAction: () => void;
}

export function AnnouncementsPanel({ items, loading, accent, onAction }: NewsPanelProps<NewsItem>) {
  let body;
  if (loading) body = <PanelSkeleton rows={4} />;
  else if (items.length === 0) body = <PanelEmptyState label="No announcements" hint="Connect to VelmoraCP to load news" />;
  else body = items.map((item, i) => <NewsItemView key={`${i}:${item.id}`} item={item} accent={accent} />);
  return (
    <SidePanel
      side="left"
      label="Announcements"
      action="View All"
      actionIcon={<ExternalLink size={11} aria-hidden />}
      onAction={onAction}
    >
      {body}
    </SidePanel>
  );
}

export function PatchNotesPanel({ items, loading, accent, onAction }: NewsPanelProps<ChangelogEntry>) {
  let body;
  if (loading) body = <PanelSkeleton rows={3} />;
  else if (items.length === 0) body = <PanelEmptyState label="No patch notes" hint="Connect to VelmoraCP to load changelog" />;
  else body = items.map((entry, i) => <ChangelogEntryView key={`${i}:${entry.version}`} entry={entry} accent={accent} />);
  return (
    <SidePanel
      side="right"
      label="Patch Notes"
      action="Full Log"
      actionIcon={<ChevronRight size={11} aria-hidden />}
      onAction={onAction}
    >
      {body}
    </SidePanel>
  );
}
