import { afterEach, describe, expect, it } from 'vitest';

import { setTransport } from '../shell';
import { useNotificationStore } from '../stores/notificationStore';
import { useServerStore } from '../stores/serverStore';
import { freshPage, server, settle, status } from '../testing/fixtures';
import type { ServerState, ServerStatus } from '../types';
import { readNotificationPrefs } from './notificationPrefs';
import { createStatusNotifier, type NotificationPrefs } from './statusNotifier';

afterEach(() => setTransport(null));

function run(payloads: Partial<ServerStatus>[], prefs: NotificationPrefs = { crash: true, update: true }) {
  const fake = freshPage();
  useServerStore.setState({ servers: [server('mc', { displayName: 'Velmora SMP' })] });
  const handle = createStatusNotifier(() => prefs);
  for (const p of payloads) handle(status(p.id ?? 'mc', p));
  const desktop = fake.calls.filter((c) => c.name === 'notification.notify').map((c) => c.args);
  return { items: useNotificationStore.getState().items, desktop };
}

const states = (...list: ServerState[]) => list.map((state) => ({ state }));

describe('crash notifications', () => {
  it.each([
    ['the first payload, already crashed', states('crashed'), 0],
    ['online then crashed', states('online', 'crashed'), 1],
    ['crashed twice in a row', states('online', 'crashed', 'crashed'), 1],
    ['crashed, back online, crashed again', states('online', 'crashed', 'online', 'crashed'), 2],
    ['unknown then crashed', states('unknown', 'crashed'), 1],
  ])('%s: %i', (_name, payloads, count) => {
    const { items, desktop } = run(payloads);
    expect(items.filter((i) => i.type === 'crash').length).toBe(count);
    expect(desktop.length).toBe(count);
  });

  it('names the server in the item and the desktop notification', () => {
    const { items, desktop } = run(states('online', 'crashed'));
    expect(items[0]).toMatchObject({ type: 'crash', serverId: 'mc', serverName: 'Velmora SMP', read: false });
    expect(desktop).toEqual([
      { options: { title: 'QUILM: Server Crashed', body: 'Velmora SMP has crashed and stopped unexpectedly.' } },
    ]);
  });

  it('a server missing from the store is named by its id', () => {
    const { items } = run([{ id: 'ghost', state: 'online' }, { id: 'ghost', state: 'crashed' }]);
    expect(items[0].serverName).toBe('ghost');
  });

  it('off: nothing is pushed, the state still merges', () => {
    const { items } = run(states('online', 'crashed'), { crash: false, update: true });
    expect(items).toEqual([]);
    expect(useServerStore.getState().servers[0].state).toBe('crashed');
  });
});

describe('update notifications', () => {
  const flags = (...list: (boolean | undefined)[]) => list.map((updateAvailable) => ({ updateAvailable }));
  it.each([
    ['true on the first payload', flags(true), 1],
    ['true that stays true', flags(true, true, true), 1],
    ['true, false, true', flags(true, false, true), 2],
    ['true, absent, true', flags(true, undefined, true), 2],
    ['never true', flags(false, undefined), 0],
  ])('%s: %i', (_name, payloads, count) => {
    const { items, desktop } = run(payloads);
    expect(items.length).toBe(count);
    expect(desktop.length).toBe(count);
  });

  it('reads the update texts', () => {
    const { items, desktop } = run(flags(true));
    expect(items[0]).toMatchObject({ type: 'update', serverName: 'Velmora SMP' });
    expect(desktop).toEqual([{ options: { title: 'QUILM: Update Available', body: 'A new version is available for Velmora SMP.' } }]);
  });

  it('off: nothing is pushed', () => {
    expect(run(flags(true), { crash: true, update: false }).items).toEqual([]);
  });
});

it('a payload without id is ignored', () => {
  const { items } = run([{ id: '', state: 'crashed' }]);
  expect([items, useServerStore.getState().statuses]).toEqual([[], {}]);
});

it('a failed desktop notification still leaves the in-app item', async () => {
  const fake = freshPage({ 'notification.notify': new Error('no notification service') });
  const handle = createStatusNotifier(() => ({ crash: true, update: true }));
  handle(status('mc', { state: 'online' }));
  handle(status('mc', { state: 'crashed' }));
  await settle();
  expect(fake.names('op')).toEqual(['notification.notify']);
  expect(useNotificationStore.getState().items.length).toBe(1);
});

describe('notification settings', () => {
  it.each([
    ['unset', null, null, { crash: true, update: true }],
    ['"true" and "false"', 'true', 'false', { crash: true, update: false }],
    ['other texts', 'yes', '', { crash: false, update: false }],
    ['a failed read', new Error('Not authenticated'), 'false', { crash: true, update: true }],
  ])('%s', async (_name, crash, update, expected) => {
    const fake = freshPage({
      get_setting: (args: Record<string, unknown> | undefined) => {
        const value = args?.key === 'crash_notifications' ? crash : update;
        if (value instanceof Error) throw value;
        return value;
      },
    });
    await expect(readNotificationPrefs()).resolves.toEqual(expected);
    expect(fake.calls.map((c) => c.args)).toEqual([{ key: 'crash_notifications' }, { key: 'update_notifications' }]);
  });
});
