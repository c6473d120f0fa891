// Turns "server-status" payloads into crash and update notifications, then hands them to the server store.
import { sendNotification } from '../shell';
import { useNotificationStore } from '../stores/notificationStore';
import { useServerStore } from '../stores/serverStore';
import type { ServerState, ServerStatus } from '../types';

export interface NotificationPrefs {
  crash: boolean;
  update: boolean;
}

function serverName(id: string): string {
  return useServerStore.getState().servers.find((s) => s.id === id)?.displayName ?? id;
}

function notify(type: 'crash' | 'update', id: string, title: string, body: (name: string) => string) {
  const name = serverName(id);
  useNotificationStore.getState().push({ type, serverId: id, serverName: name, timestamp: Date.now() });
  sendNotification({ title, body: body(name) });
}

// One handler per run: it remembers each server's last state and update flag.
export function createStatusNotifier(prefs: () => NotificationPrefs): (payload: ServerStatus) => void {
  const lastState = new Map<string, ServerState>();
  const lastUpdate = new Map<string, boolean>();

  return (payload) => {
    const id = payload?.id;
    if (!id) return;
    const { crash, update } = prefs();

    const before = lastState.get(id);
    if (payload.state === 'crashed' && before !== undefined && before !== 'crashed' && crash) {
      notify('crash', id, 'QUILM: Server Crashed', (name) => `${name} has crashed and stopped unexpectedly.`);
    }
    lastState.set(id, payload.state);

    if (payload.updateAvailable === true && lastUpdate.get(id) !== true && update) {
      notify('update', id, 'QUILM: Update Available', (name) => `A new version is available for ${name}.`);
    }
    lastUpdate.set(id, payload.updateAvailable === true);

    useServerStore.getState().updateStatus(id, payload);
  };
}
