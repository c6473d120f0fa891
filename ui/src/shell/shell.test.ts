import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  appWindow,
  CLOSE_REQUESTED,
  dragActionFor,
  getVersion,
  installDragRegions,
  invoke,
  listen,
  openUrl,
  relaunch,
  sendNotification,
  setTransport,
} from './index';
import { fakeTransport } from '../testing/fakeTransport';
import { headlessToken, headlessTransport, TOKEN_KEY } from './transport';

let fake: ReturnType<typeof fakeTransport>;
beforeEach(() => {
  fake = fakeTransport({ list_servers: [{ id: 'mc' }], launch_server: new Error('Server \'mc\' is already running') });
  setTransport(fake.transport);
});
afterEach(() => setTransport(null));

describe('invoke', () => {
  it('passes the command and its arguments and resolves with the result', async () => {
    await expect(invoke('list_servers')).resolves.toEqual([{ id: 'mc' }]);
    await invoke('get_setting', { key: 'crash_notifications' });
    expect(fake.calls).toEqual([
      { kind: 'cmd', name: 'list_servers', args: undefined },
      { kind: 'cmd', name: 'get_setting', args: { key: 'crash_notifications' } },
    ]);
  });

  it('rejects with the plain error text', async () => {
    const error = await invoke('launch_server', { id: 'mc' }).catch((e: unknown) => e);
    expect(error).toBe("Server 'mc' is already running");
  });
});

describe('listen', () => {
  it('delivers only the named event, to every listener, until unlistened', async () => {
    const seen: string[] = [];
    const stopA = await listen<{ id: string }>('server-status', (e) => seen.push(`a:${e.payload.id}`));
    await listen('server-status', (e) => seen.push(`b:${(e.payload as { id: string }).id}`));
    fake.emit('system-metrics', { cpuPercent: 1 });
    fake.emit('server-status', { id: 'one' });
    stopA();
    fake.emit('server-status', { id: 'two' });
    expect(seen).toEqual(['a:one', 'b:one', 'b:two']);
  });

  it('unlisten is idempotent and tells the shell once', async () => {
    const stop = await listen('server-log-mc', () => {});
    stop();
    stop();
    const ops = fake.calls.filter((c) => c.kind === 'op').map((c) => c.name);
    expect(ops).toEqual(['event.listen', 'event.unlisten']);
  });

  it('a refused listen registers nothing', async () => {
    const refusing = fakeTransport({ 'event.listen': new Error('event.listen not allowed') });
    setTransport(refusing.transport);
    const seen: unknown[] = [];
    await expect(listen('x', (e) => seen.push(e))).rejects.toBe('event.listen not allowed');
    refusing.emit('x', 1);
    expect(seen).toEqual([]);
  });
});

describe('window close request', () => {
  it.each([
    { prevent: true, destroyed: false },
    { prevent: false, destroyed: true },
  ])('prevent=$prevent destroys=$destroyed', async ({ prevent, destroyed }) => {
    await appWindow.onCloseRequested((event) => {
      if (prevent) event.preventDefault();
    });
    fake.emit(CLOSE_REQUESTED, null);
    await new Promise((r) => setTimeout(r, 0));
    const ops = fake.calls.filter((c) => c.kind === 'op').map((c) => c.name);
    expect(ops.includes('window.destroy')).toBe(destroyed);
    expect(fake.calls[0]).toEqual({ kind: 'op', name: 'event.listen', args: { event: CLOSE_REQUESTED, id: expect.any(Number) } });
  });
});

describe('shell operations', () => {
  it.each([
    ['minimize', () => appWindow.minimize(), 'window.minimize', {}],
    ['toggle maximize', () => appWindow.toggleMaximize(), 'window.toggle_maximize', {}],
    ['destroy', () => appWindow.destroy(), 'window.destroy', {}],
    ['open url', () => openUrl('https://cindermoorex.com/updates'), 'opener.open_url', { url: 'https://cindermoorex.com/updates' }],
    ['restart', () => relaunch(), 'process.restart', {}],
    ['version', () => getVersion(), 'app.version', {}],
  ] as const)('%s', async (_name, call, op, args) => {
    await call();
    expect(fake.calls).toEqual([{ kind: 'op', name: op, args: Object.keys(args).length ? args : undefined }]);
  });

  it('notifications never throw to the caller', async () => {
    setTransport(fakeTransport({ 'notification.notify': new Error('no service') }).transport);
    expect(() => sendNotification({ title: 'QUILM: Server Crashed', body: 'x has crashed' })).not.toThrow();
  });
});

describe('drag regions', () => {
  function press(target: Element, detail: number, button = 0) {
    target.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, detail, button }));
  }

  it('marks regions, islands and controls', () => {
    document.body.innerHTML = `
      <div id="bar" data-quilm-drag-region>
        <span id="metrics">CPU 3%</span>
        <img id="logo" data-quilm-drag-region="false">
        <button id="close"><svg id="icon"></svg></button>
      </div>
      <div id="main"></div>`;
    const cases: [string, boolean][] = [
      ['bar', true],
      ['metrics', true],
      ['logo', false],
      ['close', false],
      ['icon', false],
      ['main', false],
    ];
    for (const [id, drags] of cases) expect([id, dragActionFor(document.getElementById(id))]).toEqual([id, drags]);
  });

  it('press drags, double-click toggles maximize, other buttons do nothing', () => {
    document.body.innerHTML = '<div id="bar" data-quilm-drag-region></div>';
    const remove = installDragRegions(document);
    const bar = document.getElementById('bar')!;
    press(bar, 1);
    press(bar, 2);
    press(bar, 1, 2);
    remove();
    press(bar, 1);
    expect(fake.calls.map((c) => c.name)).toEqual(['window.start_dragging', 'window.internal_toggle_maximize']);
  });
});

describe('headless transport', () => {
  it('posts commands to /ipc and operations to /shell with the token', async () => {
    const requests: { url: string; init: RequestInit }[] = [];
    const replies = [
      { ok: true, value: [1, 2] },
      { ok: false, error: 'Not authenticated' },
      { ok: false, error: 'fs.read_file not allowed' },
    ];
    const fetchFn = vi.fn(async (url: string | URL | Request, init?: RequestInit) => {
      requests.push({ url: String(url), init: init! });
      return new Response(JSON.stringify(replies.shift()), { status: 200 });
    });
    const t = headlessTransport('http://127.0.0.1:5', 'tok', fetchFn as typeof fetch);
    await expect(t.command('list_servers', undefined)).resolves.toEqual([1, 2]);
    await expect(t.command('get_setting', { key: 'k' })).rejects.toBe('Not authenticated');
    await expect(t.operation('fs.read_file', { path: '/etc/passwd' })).rejects.toBe('fs.read_file not allowed');
    expect(requests.map((r) => [r.url, JSON.parse(String(r.init.body))])).toEqual([
      ['http://127.0.0.1:5/ipc', { cmd: 'list_servers', args: {} }],
      ['http://127.0.0.1:5/ipc', { cmd: 'get_setting', args: { key: 'k' } }],
      ['http://127.0.0.1:5/shell', { op: 'fs.read_file', args: { path: '/etc/passwd' } }],
    ]);
    for (const r of requests) expect((r.init.headers as Record<string, string>).Authorization).toBe('Bearer tok');
  });

  it('reads events from one stream', () => {
    const sources: { url: string; onmessage: ((m: MessageEvent<string>) => void) | null }[] = [];
    const t = headlessTransport('http://127.0.0.1:5', 't k', fetch, (url) => {
      const s = { url, onmessage: null };
      sources.push(s);
      return s as unknown as EventSource;
    });
    const seen: unknown[] = [];
    t.subscribe((event, payload) => seen.push([event, payload]));
    t.subscribe((event) => seen.push(event));
    expect(sources.map((s) => s.url)).toEqual(['http://127.0.0.1:5/events?token=t%20k']);
    sources[0].onmessage!({ data: '{"event":"system-metrics","payload":{"cpuPercent":5}}' } as MessageEvent<string>);
    expect(seen).toEqual([['system-metrics', { cpuPercent: 5 }], 'system-metrics']);
  });

  it('tells the page when the stream comes back after a cut, not when it first opens', () => {
    const sources: { onopen: (() => void) | null }[] = [];
    const t = headlessTransport('http://127.0.0.1:5', 'tok', fetch, () => {
      const s = { onopen: null, onmessage: null };
      sources.push(s);
      return s as unknown as EventSource;
    });
    let reopened = 0;
    t.subscribe(() => {}, () => reopened++);
    sources[0].onopen!();
    expect(reopened).toBe(0);
    sources[0].onopen!();
    sources[0].onopen!();
    expect(reopened).toBe(2);
    expect(sources).toHaveLength(1);
  });

  it('keeps the token of the address for later routes', () => {
    sessionStorage.clear();
    expect(headlessToken({ search: '?token=abc' } as Location, sessionStorage)).toBe('abc');
    expect(sessionStorage.getItem(TOKEN_KEY)).toBe('abc');
    expect(headlessToken({ search: '' } as Location, sessionStorage)).toBe('abc');
    sessionStorage.clear();
    expect(headlessToken({ search: '' } as Location, sessionStorage)).toBeNull();
  });
});

describe('transport choice', () => {
  const loc = (href: string) => {
    const u = new URL(href);
    return { protocol: u.protocol, hostname: u.hostname, origin: u.origin, search: u.search } as Location;
  };
  it.each([
    ['the window bridge when the shell injected it', true, 'quilm://localhost/', 'desktop'],
    ['quilm-headless with a token', false, 'http://127.0.0.1:4000/?token=t', 'headless'],
    ['nothing on another host', false, 'http://example.com/?token=t', 'none'],
    ['nothing without a token', false, 'http://127.0.0.1:4000/', 'none'],
  ])('%s', async (_name, bridged, href, expected) => {
    sessionStorage.clear();
    const posted: string[] = [];
    const fetchSpy = vi.spyOn(globalThis, 'fetch').mockImplementation(async () => new Response('{"ok":true,"value":"headless"}'));
    const win = {
      location: loc(href),
      sessionStorage,
      __QUILM_IPC__: bridged
        ? { post: async (_k: string, name: string) => (posted.push(name), 'desktop'), onEvent: () => {} }
        : undefined,
    } as unknown as Window;
    const { detectTransport, NO_SHELL } = await import('./transport');
    const answer = await detectTransport(win).command('list_servers', undefined).catch((e: unknown) => e);
    expect(answer).toBe(expected === 'none' ? NO_SHELL : expected);
    expect(fetchSpy.mock.calls.length).toBe(expected === 'headless' ? 1 : 0);
    fetchSpy.mockRestore();
  });
});
