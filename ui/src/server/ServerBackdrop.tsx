import { monogram, useBackgroundVideo } from '../components/backgroundVideo';
import type { ServerSummary } from '../types';

// Behind everything: the video, else the banner, else the accent glow.
export function ServerBackground({ server }: { server: ServerSummary }) {
  const { showVideo, videoProps } = useBackgroundVideo(server.bgVideo);
  if (showVideo) {
    return (
      <div className="server-home-bg">
        <video className="server-home-bg-video" {...videoProps} />
        <div className="server-home-bg-fade" />
      </div>
    );
  }
  if (server.banner) {
    return (
      <div className="server-home-bg">
        <div className="server-home-bg-banner" data-testid="server-banner" />
        <div className="server-home-bg-fade-tight" />
      </div>
    );
  }
  return (
    <div className="server-home-bg">
      <div className="server-home-bg-glow" data-testid="server-glow" />
    </div>
  );
}

// The centre's gradient, vignette and giant monogram under the hero.
export function HeroBackdrop({ displayName }: { displayName: string }) {
  return (
    <>
      <div className="server-hero-glow" />
      <div className="server-hero-vignette" />
      <div className="server-hero-bg-monogram" aria-hidden>
        {monogram(displayName)}
      </div>
    </>
  );
}
