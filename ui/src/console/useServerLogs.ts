// The Logs tab's lines for the selected server: the newest stored lines, then every pushed output line,
// while `active`. A stored-line answer for a server that is no longer selected is dropped.
import { useCallback, useEffect, useRef, useState } from 'react';

import { invoke, listen, onResync } from '../shell';
import { liveLine, oldestFirst, withLine, type LogEntry } from './logLines';

export const STORED_LINES = 300;

export function logEvent(serverId: string): string {
  return `server-log-${serverId}`;
}

export interface ServerLogs {
  lines: LogEntry[];
  loading: boolean;
  reload(): void;
}

export function useServerLogs(serverId: string, active: boolean): ServerLogs {
  const [lines, setLines] = useState<LogEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const selected = useRef(serverId);
  selected.current = serverId;

  const load = useCallback(() => {
    if (!serverId) return;
    setLoading(true);
    invoke<LogEntry[] | null>('get_server_logs', { serverId, limit: STORED_LINES }).then(
      (stored) => {
        if (selected.current !== serverId) return;
        setLines(oldestFirst(stored ?? []));
        setLoading(false);
      },
      () => {
        if (selected.current === serverId) setLoading(false);
      },
    );
  }, [serverId]);

  useEffect(() => {
    if (!active) return;
    load();
    // Lines sent while the event stream was cut are lost: the stored ones are read again.
    return onResync(load);
  }, [active, load]);

  useEffect(() => {
    if (!active || !serverId) return;
    let ended = false;
    let stop: (() => void) | null = null;
    listen<string>(logEvent(serverId), (event) => {
      if (!ended) setLines((current) => withLine(current, liveLine(String(event.payload))));
    }).then(
      (unlisten) => {
        // A subscription that completes after the tab or server changed ends at once.
        if (ended) unlisten();
        else stop = unlisten;
      },
      () => {},
    );
    return () => {
      ended = true;
      stop?.();
    };
  }, [active, serverId]);

  return { lines, loading, reload: load };
}
