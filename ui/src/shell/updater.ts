// The shell's self-updater: a check against the build's feed, then download and install with progress.

import { listen, operation } from './index';

export const UPDATER_PROGRESS = 'quilm://updater-progress';

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

interface Offer {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

export interface Update extends Offer {
  // Downloads, verifies and installs; `onEvent` sees the download's events in order.
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void>;
}

// The newer version the feed offers, or null when the running one is current.
export async function check(): Promise<Update | null> {
  const offer = await operation<Offer | null>('updater.check');
  if (!offer) return null;
  return {
    ...offer,
    async downloadAndInstall(onEvent) {
      const stop = await listen<DownloadEvent & { rid: number }>(UPDATER_PROGRESS, (e) => {
        if (e.payload.rid !== offer.rid || !onEvent) return;
        const { rid: _rid, ...event } = e.payload;
        onEvent(event as DownloadEvent);
      });
      try {
        await operation<null>('updater.download_and_install', { rid: offer.rid });
      } finally {
        stop();
      }
    },
  };
}
