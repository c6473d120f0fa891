// The one word each screen shows for a server's state.
import type { ServerState } from '../types';

export const STATE_LABELS: Record<ServerState, string> = {
  online: 'Online',
  offline: 'Offline',
  starting: 'Starting…',
  stopping: 'Stopping…',
  crashed: 'Crashed',
  unknown: 'Unknown',
};

export const stateLabel = (state: ServerState) => STATE_LABELS[state] ?? STATE_LABELS.unknown;
