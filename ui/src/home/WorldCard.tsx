import { monogram, useBackgroundVideo } from '../components/backgroundVideo';
import { stateLabel } from '../components/serverStateWords';
import { StateDot } from '../components/StateDot';
import { cssUrl } from '../theme/cssUrl';
import { useCssVars } from '../theme/useCssVars';
import type { ServerSummary } from '../types';

export interface WorldCardProps {
  server: ServerSummary;
  playerCount?: number | null;
  onClick: () => void;
}

const DEFAULT_ACCENT = '#7c3aed';

// The state's word, as every screen shows it; an online server with a known count shows the count.
export function worldStatusText(server: ServerSummary, playerCount?: number | null): string {
  if (server.state === 'online' && typeof playerCount === 'number') return `${playerCount} online`;
  return stateLabel(server.state);
}

// One server of the home grid: its video, else its banner, else a gradient in its accent colour.
export function WorldCard({ server, playerCount, onClick }: WorldCardProps) {
  const accent = server.accentColor || DEFAULT_ACCENT;
  const cardRef = useCssVars<HTMLButtonElement>({
    '--card-accent': accent,
    '--bg-fallback': `radial-gradient(ellipse at 50% 30%, ${accent}60 0%, ${accent}18 50%, transparent 80%)`,
    '--banner-url': cssUrl(server.banner),
  });
  const { showVideo, videoProps } = useBackgroundVideo(server.bgVideo);

  let background;
  if (showVideo) {
    background = (
      <video className="world-card-bg world-card-video" {...videoProps} />
    );
  } else if (server.banner) {
    background = <span className="world-card-bg world-card-banner" data-testid="world-card-banner" />;
  } else {
    background = <span className="world-card-bg world-card-fallback" data-testid="world-card-fallback" />;
  }

  return (
    <button type="button" ref={cardRef} className="world-card" onClick={onClick}>
      <span className="world-card-top-bar" />
      {background}
      <span className="world-card-vignette" />
      <span className="world-card-monogram" aria-hidden>
        {monogram(server.displayName)}
      </span>
      <span className="world-card-content">
        <span className="world-card-status">
          <StateDot state={server.state} className="world-card-status-dot" />
          {worldStatusText(server, playerCount)}
        </span>
        <span className="world-card-name">{server.displayName}</span>
        <span className="world-card-game">{server.game}</span>
      </span>
    </button>
  );
}
