// The shell's bridge script (src/shell/bridge.js), run against a fake script-message channel.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

import { beforeEach, describe, expect, it, vi } from 'vitest';

// Tests run from ui/.
const source = readFileSync(resolve(process.cwd(), '../src/shell/bridge.js'), 'utf8');

type Item = ['answer', number, boolean, string] | ['event', string, string];
interface Shell {
  deliver(items: Item[]): void;
}
interface Bridge {
  post(kind: string, name: string, args?: unknown): Promise<unknown>;
  onEvent(handler: (name: string, payload: unknown) => void): void;
}

function load() {
  const posted: string[] = [];
  const win = { webkit: { messageHandlers: { ipc: { postMessage: (m: string) => posted.push(m) } } } } as Record<string, unknown>;
  new Function('window', source)(win);
  return { posted, bridge: win.__QUILM_IPC__ as Bridge, shell: win.__QUILM_SHELL__ as Shell, win };
}

let env: ReturnType<typeof load>;
beforeEach(() => {
  env = load();
});

describe('bridge script', () => {
  it('posts numbered messages and settles each call once', async () => {
    const first = env.bridge.post('cmd', 'list_servers');
    const second = env.bridge.post('op', 'window.minimize', { a: 1 });
    expect(env.posted.map((m) => JSON.parse(m))).toEqual([
      { id: 1, kind: 'cmd', name: 'list_servers', args: {} },
      { id: 2, kind: 'op', name: 'window.minimize', args: { a: 1 } },
    ]);
    env.shell.deliver([
      ['answer', 2, false, 'window.minimize not allowed'],
      ['answer', 1, true, '[{"id":"mc"}]'],
    ]);
    env.shell.deliver([['answer', 1, false, 'late']]);
    await expect(first).resolves.toEqual([{ id: 'mc' }]);
    await expect(second).rejects.toBe('window.minimize not allowed');
  });

  it('hands events to every handler in order', () => {
    const seen: unknown[] = [];
    env.bridge.onEvent((name, payload) => seen.push([name, payload]));
    env.shell.deliver([
      ['event', 'server-status', '{"id":"a"}'],
      ['event', 'server-log-a', '"line"'],
    ]);
    expect(seen).toEqual([
      ['server-status', { id: 'a' }],
      ['server-log-a', 'line'],
    ]);
  });

  it('keeps a batch in order past a failing item', async () => {
    const seen: unknown[] = [];
    const call = env.bridge.post('cmd', 'get_metrics');
    env.bridge.onEvent((name, payload) => {
      if (payload === 'boom') throw new Error('listener failed');
      seen.push([name, payload]);
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    env.shell.deliver([
      ['event', 'server-log-a', '"1"'],
      ['event', 'server-log-a', '"boom"'],
      ['event', 'server-log-a', 'not json'],
      ['answer', 1, true, '{"cpu":3}'],
      ['event', 'server-log-a', '"2"'],
    ]);
    error.mockRestore();
    expect(seen).toEqual([
      ['server-log-a', '1'],
      ['server-log-a', '2'],
    ]);
    await expect(call).resolves.toEqual({ cpu: 3 });
  });

  it('does nothing outside the shell', () => {
    const win: Record<string, unknown> = {};
    new Function('window', source)(win);
    expect(win.__QUILM_IPC__).toBeUndefined();
  });

  it('cannot be replaced by the page', () => {
    expect(() => {
      'use strict';
      (env.win as { __QUILM_IPC__: unknown }).__QUILM_IPC__ = {};
    }).toThrow();
  });
});
