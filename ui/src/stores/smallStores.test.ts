import { afterEach, describe, expect, it } from 'vitest';

import { setTransport } from '../shell';
import { freshPage, metrics, user } from '../testing/fixtures';
import { useAuthStore } from './authStore';
import { useMetricsStore } from './metricsStore';
import { useNotificationStore } from './notificationStore';
import { isAdmin, isOwner } from './roles';

afterEach(() => setTransport(null));

describe('metrics store', () => {
  it('keeps the newest 60 samples, oldest first', () => {
    freshPage();
    for (let t = 1; t <= 61; t++) useMetricsStore.getState().setSystemMetrics(metrics({ timestamp: t }));
    const { system, history } = useMetricsStore.getState();
    expect(system?.timestamp).toBe(61);
    expect(history.length).toBe(60);
    expect([history[0].timestamp, history[59].timestamp]).toEqual([2, 61]);
  });
});

describe('notification store', () => {
  const item = (serverId: string) => ({ type: 'crash' as const, serverId, serverName: serverId, timestamp: 1 });

  it('puts new items in front, unread, and keeps 50', () => {
    freshPage();
    for (let n = 1; n <= 51; n++) useNotificationStore.getState().push(item(`s${n}`));
    const { items } = useNotificationStore.getState();
    expect(items.length).toBe(50);
    expect([items[0].serverId, items[49].serverId]).toEqual(['s51', 's2']);
    expect(items[0]).toMatchObject({ read: false, id: expect.stringMatching(/^\d+-0\.\d+/) });
  });

  it('marks all read and clears', () => {
    freshPage();
    useNotificationStore.getState().push(item('a'));
    useNotificationStore.getState().push(item('b'));
    useNotificationStore.getState().markAllRead();
    expect(useNotificationStore.getState().items.map((i) => i.read)).toEqual([true, true]);
    useNotificationStore.getState().clear();
    expect(useNotificationStore.getState().items).toEqual([]);
  });
});

describe('role helpers', () => {
  it.each([
    ['nobody', null, false, false],
    ['a member', { role: 'member', rank: 3 }, false, false],
    ['rank 5', { role: 'member', rank: 5 }, false, true],
    ['rank 7', { role: 'member', rank: 7 }, true, true],
    ['an admin', { role: 'admin', rank: null }, false, true],
    ['an owner', { role: 'owner', rank: null }, true, true],
    ['the local role', { role: 'local', rank: null }, false, false],
  ] as const)('%s: owner=%s admin=%s', (_name, fields, owner, admin) => {
    const u = fields && user(fields);
    expect([isOwner(u), isAdmin(u)]).toEqual([owner, admin]);
  });
});

describe('auth store', () => {
  it.each([
    ['a session', user(), user()],
    ['no session', null, null],
    ['a failed check', new Error('get_current_user is not available in this build'), null],
  ])('init with %s', async (_name, answer, expected) => {
    freshPage({ get_current_user: answer });
    expect(useAuthStore.getState().checking).toBe(true);
    await useAuthStore.getState().init();
    expect(useAuthStore.getState()).toMatchObject({ user: expected, checking: false });
  });

  it('login sends the payload with no code and keeps the user', async () => {
    const fake = freshPage({ login: user({ username: ' ada ' }) });
    useAuthStore.setState({ error: 'old' });
    await useAuthStore.getState().login(' ada ', '');
    expect(fake.calls[0].args).toEqual({ payload: { username: ' ada ', password: '', totpCode: null } });
    expect(useAuthStore.getState()).toMatchObject({ user: { username: ' ada ' }, error: null });
  });

  it.each([
    ['Error: Invalid username or password', 'Invalid username or password'],
    ['Error: Error: twice', 'Error: twice'],
    ['Too many attempts. Error: later', 'Too many attempts. Error: later'],
  ])('a failed login %j shows %j', async (rejection, shown) => {
    freshPage({ login: new Error(rejection) });
    const thrown = await useAuthStore.getState().login('ada', 'pw').catch((e: Error) => e.message);
    expect(thrown).toBe(shown);
    expect(useAuthStore.getState()).toMatchObject({ user: null, error: shown });
  });

  it('logout forgets the user even when the command fails, and passes the failure on', async () => {
    freshPage({ logout: new Error('Not authenticated') });
    useAuthStore.setState({ user: user(), checking: false });
    await expect(useAuthStore.getState().logout()).rejects.toBe('Not authenticated');
    expect(useAuthStore.getState().user).toBeNull();
  });
});
