// The shell's bridge script (src/shell/bridge.js), run against a fake script-message channel.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

import { beforeEach, describe, expect, it } from 'vitest';

// Tests run from ui/.
const source = readFileSync(resolve(process.cwd(), '../src/shell/bridge.js'), 'utf8');

interface Shell {
  answer(id: number, ok: boolean, text: string): void;
  event(name: string, text: string): void;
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
    env.shell.answer(2, false, 'window.minimize not allowed');
    env.shell.answer(1, true, '[{"id":"mc"}]');
    env.shell.answer(1, false, 'late');
    await expect(first).resolves.toEqual([{ id: 'mc' }]);
    await expect(second).rejects.toBe('window.minimize not allowed');
  });

  it('hands events to every handler in order', () => {
    const seen: unknown[] = [];
    env.bridge.onEvent((name, payload) => seen.push([name, payload]));
    env.shell.event('server-status', '{"id":"a"}');
    env.shell.event('server-log-a', '"line"');
    expect(seen).toEqual([
      ['server-status', { id: 'a' }],
      ['server-log-a', 'line'],
    ]);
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
