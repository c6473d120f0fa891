// The player's connect flow for one server: game folder, connect_to_server with its progress events, then
// the manual-downloads dialog or the join request; a failure becomes one friendly line for 5.5 seconds.
import { useCallback, useEffect, useRef, useState } from 'react';

import { invoke, listen } from '../shell';
import type { ConnectResult, ManualDownload, ServerSummary } from '../types';
import { connectFailureText, friendlyConnectError } from './connectError';
import { acceptsProgress, type Progress } from './heroRules';

export const PROGRESS_EVENT = 'quilm:mod-install-progress';
export const ERROR_DISPLAY_MS = 5500;
export const GAME_PATH_KEY = 'quilm:gamePath:';

export interface ManualDialogState {
  items: ManualDownload[];
  failed: string[];
}

const listOf = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

// The remembered game folder, else the detected one; remembered for every engine but Minecraft. The
// folder only spares later detections; nothing after this step uses it.
async function rememberGameFolder(engine: string): Promise<void> {
  const key = GAME_PATH_KEY + engine.toLowerCase();
  let folder: string | null = null;
  try {
    folder = localStorage.getItem(key);
  } catch {
    folder = null;
  }
  if (folder !== null) return;
  try {
    folder = await invoke<string | null>('detect_game_folder', { engine });
  } catch (e) {
    console.warn('detect_game_folder failed:', e);
    return;
  }
  if (!folder || engine.toLowerCase().includes('minecraft')) return;
  try {
    localStorage.setItem(key, folder);
  } catch {
    // a full or blocked storage only costs a detection next time
  }
}

// The friendly sentence, and below it what the back end said when that is something else.
export interface ConnectError {
  text: string;
  cause: string | null;
}

export function useConnect(server: Pick<ServerSummary, 'id' | 'engine' | 'game'>, routeId: string | undefined) {
  const [connecting, setConnecting] = useState(false);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [error, setError] = useState<ConnectError | null>(null);
  const [dialog, setDialog] = useState<ManualDialogState | null>(null);
  const running = useRef(false);

  // Each new text clears itself after a while; a replaced or cleared text takes its timer with it.
  useEffect(() => {
    if (error === null) return;
    const timer = setTimeout(() => setError(null), ERROR_DISPLAY_MS);
    return () => clearTimeout(timer);
  }, [error]);

  // Progress events only while connecting; a subscription set up after closing is removed at once.
  useEffect(() => {
    if (!connecting) return;
    let closed = false;
    let unlisten: (() => void) | null = null;
    listen(PROGRESS_EVENT, (event) => {
      if (closed || !acceptsProgress(event.payload, routeId)) return;
      setProgress({ current: event.payload.current, total: event.payload.total });
    }).then(
      (stop) => {
        if (closed) stop();
        else unlisten = stop;
      },
      (e) => console.warn('progress events unavailable:', e),
    );
    return () => {
      closed = true;
      unlisten?.();
    };
  }, [connecting, routeId]);

  const connect = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    setError(null);
    setConnecting(true);
    setProgress(null);
    try {
      await rememberGameFolder(server.engine);
      const result = await invoke<ConnectResult | null>('connect_to_server', { serverId: server.id });
      const manual = listOf<ManualDownload>(result?.modpack?.manual);
      const failed = listOf<string>(result?.modpack?.failed);
      if (manual.length > 0 || failed.length > 0) {
        setDialog({ items: manual, failed });
        return;
      }
      invoke('join_server', { serverId: server.id }).catch(() => {});
    } catch (e) {
      const text = friendlyConnectError(e, server.engine, server.game);
      const cause = connectFailureText(e);
      setError({ text, cause: cause && cause !== text ? cause : null });
    } finally {
      running.current = false;
      setConnecting(false);
      setProgress(null);
    }
  }, [server.id, server.engine, server.game]);

  const closeDialog = useCallback(() => setDialog(null), []);
  const finishDialog = useCallback(() => {
    setDialog(null);
    void connect();
  }, [connect]);

  return {
    connecting,
    progress: connecting ? progress : null,
    error,
    dismissError: () => setError(null),
    dialog,
    connect,
    closeDialog,
    finishDialog,
  };
}

export type ConnectFlow = ReturnType<typeof useConnect>;
