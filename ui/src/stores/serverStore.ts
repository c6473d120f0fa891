import { create } from 'zustand';

import { invoke } from '../shell';
import type { ServerState, ServerStatus, ServerSummary } from '../types';
import { errorText } from './errorText';

// A server action that runs long enough to be watched: an install / repair or an update.
export interface ServerJob {
  kind: 'install' | 'update';
  // milliseconds since the epoch
  startedAt: number;
  // the last line its program printed, when one runs and has printed one
  lastLine?: string;
}

export interface ServerStoreState {
  servers: ServerSummary[];
  statuses: Record<string, ServerStatus>;
  loading: boolean;
  error: string | null;
  // per server id: the text of its last failed action, until it is dismissed or an action succeeds
  actionErrors: Record<string, string>;
  // per server id: the install or update running now
  jobs: Record<string, ServerJob>;
}

export interface ServerStore extends ServerStoreState {
  fetchServers(): Promise<void>;
  syncFromVelmora(): Promise<void>;
  updateStatus(id: string, status: ServerStatus): void;
  launchServer(id: string): Promise<void>;
  stopServer(id: string): Promise<void>;
  restartServer(id: string): Promise<void>;
  installRepairServer(id: string): Promise<void>;
  applyUpdate(id: string): Promise<void>;
  dismissActionError(id: string): void;
  // A line the program of a server's running job printed ("server-job-output").
  noteJobOutput(id: string, line: string): void;
}

export const initialServerState: ServerStoreState = {
  servers: [],
  statuses: {},
  loading: false,
  error: null,
  actionErrors: {},
  jobs: {},
};

function without<T>(map: Record<string, T>, id: string): Record<string, T> {
  if (!(id in map)) return map;
  const next = { ...map };
  delete next[id];
  return next;
}

// Replaces the one matching entry; the list and the others keep their identity when nothing matches.
function replaceServer(servers: ServerSummary[], id: string, change: (s: ServerSummary) => ServerSummary) {
  const at = servers.findIndex((s) => s.id === id);
  if (at < 0) return servers;
  const next = servers.slice();
  next[at] = change(servers[at]);
  return next;
}

export const useServerStore = create<ServerStore>()((set, get) => {
  const setState = (id: string, state: ServerState) =>
    set((s) => ({ servers: replaceServer(s.servers, id, (entry) => ({ ...entry, state })) }));

  // An action with an optimistic state; on failure the error is kept and the state reverted: to a given
  // state, to the one shown before the action ("previous"), or not at all (null).
  const act = async (
    id: string,
    optimistic: ServerState,
    revert: ServerState | 'previous' | null,
    run: () => Promise<unknown>,
  ) => {
    const previous = get().servers.find((s) => s.id === id)?.state;
    setState(id, optimistic);
    try {
      await run();
      set((s) => ({ actionErrors: without(s.actionErrors, id) }));
    } catch (e) {
      const back = revert === 'previous' ? previous : revert;
      if (back) setState(id, back);
      const text = errorText(e);
      set((s) => ({ error: text, actionErrors: { ...s.actionErrors, [id]: text } }));
    }
  };

  // After a launch, stop or restart has answered: the state the back end gives now, rather than at the
  // next status event; a failed query leaves that to the event.
  const followProcess = async (id: string) => {
    try {
      const status = await invoke<ServerStatus | null>('get_server_status', { id });
      if (status?.state) setState(id, status.state);
    } catch {
      // the next "server-status" brings it
    }
  };
  const runThenFollow = (id: string, command: string) => async () => {
    await invoke(command, { id });
    await followProcess(id);
  };

  const applyServerUpdate = (kind: ServerJob['kind']) => async (id: string) => {
    set((s) => ({ jobs: { ...s.jobs, [id]: { kind, startedAt: Date.now() } } }));
    try {
      await act(id, 'starting', 'offline', async () => {
        await invoke('apply_server_update', { serverId: id });
        await get().fetchServers();
      });
    } finally {
      set((s) => ({ jobs: without(s.jobs, id) }));
    }
  };

  return {
    ...initialServerState,

    async fetchServers() {
      set({ loading: true, error: null });
      try {
        const servers = await invoke<ServerSummary[]>('list_servers');
        set({ servers, loading: false, error: null });
      } catch (e) {
        set({ loading: false, error: errorText(e) });
      }
    },

    async syncFromVelmora() {
      try {
        await invoke('sync_servers');
        const servers = await invoke<ServerSummary[]>('list_servers');
        set({ servers });
      } catch (e) {
        console.error('VelmoraCP sync failed:', e);
      }
    },

    updateStatus(id, status) {
      set((s) => ({
        statuses: { ...s.statuses, [id]: status },
        servers: replaceServer(s.servers, id, (entry) => ({
          ...entry,
          state: status.state,
          ...(status.accentColor ? { accentColor: status.accentColor } : {}),
          ...(typeof status.updateAvailable === 'boolean' ? { updateAvailable: status.updateAvailable } : {}),
        })),
      }));
    },

    launchServer: (id) => act(id, 'starting', 'offline', runThenFollow(id, 'launch_server')),
    // A refused stop (a remote server's, or one whose keeper cannot be reached) has stopped nothing.
    stopServer: (id) => act(id, 'stopping', 'previous', runThenFollow(id, 'stop_server')),
    restartServer: (id) => act(id, 'stopping', 'offline', runThenFollow(id, 'restart_server')),
    installRepairServer: applyServerUpdate('install'),
    applyUpdate: applyServerUpdate('update'),
    dismissActionError: (id) => set((s) => ({ actionErrors: without(s.actionErrors, id) })),
    noteJobOutput: (id, line) =>
      set((s) => {
        // the event's payload may not be what its type says
        if (typeof id !== 'string' || typeof line !== 'string' || line === '' || !Object.hasOwn(s.jobs, id)) return s;
        const job = s.jobs[id];
        return { jobs: { ...s.jobs, [id]: { ...job, lastLine: line } } };
      }),
  };
});
