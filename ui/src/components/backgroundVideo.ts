import { useEffect, useRef, useState, type SyntheticEvent } from 'react';

// A muted background video that gives way to the next background when playing is refused or the media
// fails; once failed it stays failed while the element is shown.
export function useBackgroundVideo(src: string | null | undefined) {
  const videoRef = useRef<HTMLVideoElement>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    const video = videoRef.current;
    if (!video) return;
    try {
      Promise.resolve(video.play()).catch(() => setFailed(true));
    } catch {
      setFailed(true);
    }
  }, [src]);

  const onError = (e: SyntheticEvent<HTMLVideoElement>) => {
    e.currentTarget.pause();
    setFailed(true);
  };

  // Everything the <video> element takes but its class.
  const videoProps = {
    ref: videoRef,
    src: src ?? undefined,
    muted: true,
    loop: true,
    playsInline: true,
    autoPlay: true,
    preload: 'auto',
    onError,
  };
  return { showVideo: !!src && !failed, videoProps };
}

// The first two characters (not UTF-16 halves) in upper case.
export const monogram = (name: string) => Array.from(name).slice(0, 2).join('').toUpperCase();
