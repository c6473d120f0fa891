// How the page reaches the shell: the desktop window's script-message bridge, or the headless bridge's
// loopback HTTP endpoints when the page is served by quilm-headless.

export type EventHandler = (event: string, payload: unknown) => void;

export interface Transport {
  command(cmd: string, args: Record<string, unknown> | undefined): Promise<unknown>;
  operation(op: string, args: Record<string, unknown> | undefined): Promise<unknown>;
  // `reopened` runs each time the event stream comes back after it was cut: events may have been lost.
  subscribe(handler: EventHandler, reopened?: () => void): void;
}

// What the shell's bridge script defines in the window's main frame.
export interface DesktopBridge {
  post(kind: 'cmd' | 'op', name: string, args: unknown): Promise<unknown>;
  onEvent(handler: EventHandler): void;
}

declare global {
  interface Window {
    __QUILM_IPC__?: DesktopBridge;
  }
}

export const TOKEN_KEY = 'quilm:headless-token';

export function desktopTransport(bridge: DesktopBridge): Transport {
  return {
    command: (cmd, args) => bridge.post('cmd', cmd, args ?? {}),
    operation: (op, args) => bridge.post('op', op, args ?? {}),
    subscribe: (handler) => bridge.onEvent(handler),
  };
}

type Answer = { ok: true; value: unknown } | { ok: false; error: string };

// The token comes with the address quilm-headless prints ("?token="); it is kept for the tab's life so
// client-side routes and reloads keep working.
export function headlessToken(loc: Location, storage: Storage | undefined): string | null {
  const fromQuery = new URLSearchParams(loc.search).get('token');
  if (fromQuery) {
    try {
      storage?.setItem(TOKEN_KEY, fromQuery);
    } catch {
      // storage may be unavailable; the token still works for this page
    }
    return fromQuery;
  }
  try {
    return storage?.getItem(TOKEN_KEY) ?? null;
  } catch {
    return null;
  }
}

export function headlessTransport(
  base: string,
  token: string,
  fetchFn: typeof fetch = fetch,
  makeEventSource: (url: string) => EventSource = (url) => new EventSource(url),
): Transport {
  const post = async (path: string, body: unknown): Promise<unknown> => {
    let response: Response;
    try {
      response = await fetchFn(`${base}${path}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
        body: JSON.stringify(body),
      });
    } catch (e) {
      throw String(e);
    }
    if (response.status === 401) throw 'Unauthorized';
    const answer = (await response.json()) as Answer;
    if (answer.ok) return answer.value;
    throw answer.error;
  };
  let source: EventSource | null = null;
  const handlers: EventHandler[] = [];
  const reopenedHandlers: (() => void)[] = [];
  return {
    command: (cmd, args) => post('/ipc', { cmd, args: args ?? {} }),
    operation: (op, args) => post('/shell', { op, args: args ?? {} }),
    subscribe(handler, reopened) {
      handlers.push(handler);
      if (reopened) reopenedHandlers.push(reopened);
      if (source) return;
      source = makeEventSource(`${base}/events?token=${encodeURIComponent(token)}`);
      // The event source connects again by itself when its stream is cut (the bridge closes a stream
      // whose reader falls too far behind); every open after the first may follow lost events.
      let opened = false;
      source.onopen = () => {
        if (opened) for (const r of reopenedHandlers) r();
        opened = true;
      };
      source.onmessage = (message: MessageEvent<string>) => {
        const { event, payload } = JSON.parse(message.data) as { event: string; payload: unknown };
        for (const h of handlers) h(event, payload);
      };
    },
  };
}

// No shell at all (a plain browser tab): every call rejects with this text.
export const NO_SHELL = 'QUILM shell is not available';

function unavailable(): Transport {
  return {
    command: () => Promise.reject(NO_SHELL),
    operation: () => Promise.reject(NO_SHELL),
    subscribe: () => {},
  };
}

export function detectTransport(win: Window = window): Transport {
  if (win.__QUILM_IPC__) return desktopTransport(win.__QUILM_IPC__);
  const loc = win.location;
  if (loc.protocol === 'http:' && (loc.hostname === '127.0.0.1' || loc.hostname === 'localhost')) {
    let storage: Storage | undefined;
    try {
      storage = win.sessionStorage;
    } catch {
      storage = undefined;
    }
    const token = headlessToken(loc, storage);
    if (token) return headlessTransport(loc.origin, token);
  }
  return unavailable();
}
