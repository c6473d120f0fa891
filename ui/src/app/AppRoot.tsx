import { Minus, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useLocation } from 'react-router';

import { SubscriptionNudge } from '../home/SubscriptionNudge';
import { appWindow, listen, onResync, type UnlistenFn } from '../shell';
import { useAuthStore } from '../stores/authStore';
import { useMetricsStore } from '../stores/metricsStore';
import { useServerStore } from '../stores/serverStore';
import { TopNav } from '../topnav/TopNav';
import type { ServerJobOutput, ServerStatus, SystemMetrics } from '../types';
import { CloseGuardDialog } from './CloseGuardDialog';
import { readNotificationPrefs } from './notificationPrefs';
import { SignedInRoutes, SignedOutRoutes } from './routes';
import { createStatusNotifier, type NotificationPrefs } from './statusNotifier';
import { UpdateToast } from './UpdateToast';

const ignore = () => {};

function runningServerNames(): string[] {
  return useServerStore
    .getState()
    .servers.filter((s) => s.state === 'online' || s.state === 'starting')
    .map((s) => s.displayName);
}

function SignedOutFrame() {
  return (
    <div className="flex h-full flex-col bg-kv-bg">
      <div className="kv-signedout-strip" data-quilm-drag-region>
        <button type="button" className="kv-winbtn" title="Minimize" aria-label="Minimize" onClick={() => appWindow.minimize().catch(ignore)}>
          <Minus size={14} />
        </button>
        <button type="button" className="kv-winbtn close" title="Close" aria-label="Close" onClick={() => appWindow.destroy().catch(ignore)}>
          <X size={14} />
        </button>
      </div>
      <div className="min-h-0 flex-1 overflow-auto">
        <SignedOutRoutes />
      </div>
    </div>
  );
}

function SignedInFrame() {
  const { pathname } = useLocation();
  return (
    <div className="flex h-full flex-col">
      <TopNav />
      <UpdateToast />
      {pathname === '/' && <SubscriptionNudge />}
      <main className="min-h-0 flex-1 overflow-auto bg-kv-bg">
        <SignedInRoutes />
      </main>
    </div>
  );
}

export function AppRoot() {
  const checking = useAuthStore((s) => s.checking);
  const userId = useAuthStore((s) => s.user?.id ?? null);
  const signedIn = useAuthStore((s) => s.user !== null);
  const [guardNames, setGuardNames] = useState<string[] | null>(null);
  const prefs = useRef<NotificationPrefs>({ crash: true, update: true });

  // The session check, then the two notification settings, once per run.
  useEffect(() => {
    let live = true;
    void (async () => {
      await useAuthStore.getState().init();
      const read = await readNotificationPrefs();
      if (live) prefs.current = read;
    })();
    return () => {
      live = false;
    };
  }, []);

  // Events and the close request, for the component's whole life.
  useEffect(() => {
    const notifyStatus = createStatusNotifier(() => prefs.current);
    const subscriptions: Promise<UnlistenFn | null>[] = [
      listen<SystemMetrics>('system-metrics', (e) => useMetricsStore.getState().setSystemMetrics(e.payload)),
      listen<ServerStatus>('server-status', (e) => notifyStatus(e.payload)),
      listen<ServerJobOutput>('server-job-output', (e) =>
        useServerStore.getState().noteJobOutput(e.payload?.serverId, e.payload?.line),
      ),
      appWindow.onCloseRequested((event) => {
        const names = runningServerNames();
        if (names.length === 0) return;
        event.preventDefault();
        setGuardNames(names);
      }),
    ].map((p) => p.catch(() => null));
    return () => {
      for (const s of subscriptions) void s.then((stop) => stop?.());
    };
  }, []);

  // Statuses sent while the event stream was cut are lost: the server list is read again.
  useEffect(() => {
    if (!userId) return;
    return onResync(() => void useServerStore.getState().fetchServers());
  }, [userId]);

  // Every time a user id becomes set: the server list and the panel sync, side by side.
  useEffect(() => {
    if (!userId) return;
    const servers = useServerStore.getState();
    void servers.fetchServers();
    void servers.syncFromVelmora();
  }, [userId]);

  if (checking) return <div className="h-full w-full bg-kv-bg" />;
  return (
    <>
      {signedIn ? <SignedInFrame /> : <SignedOutFrame />}
      {guardNames && (
        <CloseGuardDialog
          names={guardNames}
          onCancel={() => setGuardNames(null)}
          onQuit={() => {
            setGuardNames(null);
            appWindow.destroy().catch(ignore);
          }}
        />
      )}
    </>
  );
}
