import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { installDragRegions, setTransport } from '../shell';
import { useAuthStore } from '../stores/authStore';
import { useMetricsStore } from '../stores/metricsStore';
import { useNotificationStore } from '../stores/notificationStore';
import { useServerStore } from '../stores/serverStore';
import type { FakeTransport } from '../testing/fakeTransport';
import { freshPage, metrics, server, settle, user } from '../testing/fixtures';
import { location, renderAt } from '../testing/renderApp';
import type { SessionUser } from '../types';
import { TopNav } from './TopNav';

let fake: FakeTransport;
beforeEach(() => {
  fake = freshPage();
});
afterEach(() => setTransport(null));

function bar(path = '/', who: Partial<SessionUser> = {}) {
  useAuthStore.setState({ user: user(who), checking: false });
  return renderAt(path, <TopNav />);
}

const button = (name: string) => screen.queryByRole('button', { name });

describe('server strip', () => {
  beforeEach(() => {
    useServerStore.setState({
      servers: [
        server('z', { displayName: 'zeta', state: 'crashed', accentColor: '' }),
        server('a/../b', { displayName: 'Alpha', state: 'online', accentColor: '#ff0000' }),
        server('m', { displayName: 'Mid', state: 'starting' }),
      ],
    });
  });

  it('one button per server in name order, with initials, dots and accent', () => {
    bar();
    const strip = document.querySelector('.topnav-servers')!;
    const buttons = [...strip.querySelectorAll('.topnav-server-btn')] as HTMLElement[];
    expect(buttons.map((b) => [b.title, b.textContent])).toEqual([
      ['Alpha', 'AL'],
      ['Mid', 'MI'],
      ['zeta', 'ZE'],
    ]);
    expect(buttons.map((b) => (b.querySelector('span')?.className ?? ''))).toEqual([
      'topnav-online-dot',
      '',
      'topnav-crashed-dot',
    ]);
    expect(buttons.map((b) => b.style.getPropertyValue('--card-accent'))).toEqual(['#ff0000', '#22c55e', '']);
    expect(useServerStore.getState().servers[0].id).toBe('z');
  });

  it('a click opens the server page with the id as one segment', () => {
    bar();
    fireEvent.click(button('Alpha')!);
    expect(location().path).toBe('/servers/a%2F..%2Fb');
    expect(button('Alpha')!.className).toContain('active');
  });

  it.each([
    ['/', 'All Servers'],
    ['/servers/m/console', 'Mid'],
  ])('on %s the %s button is highlighted', (path, name) => {
    bar(path);
    const active = [...document.querySelectorAll('.topnav-servers .active')].map((b) => b.getAttribute('aria-label'));
    expect(active).toEqual([name]);
  });

  it('a vertical wheel turn scrolls the strip sideways and nothing else', () => {
    bar();
    const strip = document.querySelector('.topnav-servers') as HTMLElement;
    const wheel = new WheelEvent('wheel', { deltaY: 40, bubbles: true, cancelable: true });
    strip.dispatchEvent(wheel);
    expect([strip.scrollLeft, wheel.defaultPrevented]).toEqual([40, true]);
  });
});

describe('drag regions', () => {
  it('free space and metrics drag; the strip, the logo and buttons do not', () => {
    useMetricsStore.setState({ system: metrics() });
    bar();
    const remove = installDragRegions(document);
    const press = (el: Element) => fireEvent.mouseDown(el, { button: 0, detail: 1 });
    const targets = [
      document.querySelector('.topnav-free')!,
      screen.getByTestId('host-metrics'),
      document.querySelector('.topnav-servers')!,
      document.querySelector('.topnav-logo img')!,
      button('Settings')!,
    ];
    const drags = targets.map((t) => {
      const before = fake.names('op').length;
      press(t);
      return fake.names('op').length > before;
    });
    remove();
    expect(drags).toEqual([true, true, false, false, false]);
  });
});

describe('host metrics', () => {
  it('hidden without a sample', () => {
    bar();
    expect(screen.queryByTestId('host-metrics')).toBeNull();
  });

  it.each([
    [80, '80%', 'topnav-metric'],
    [80.4, '80%', 'topnav-metric-high'],
  ])('CPU %d reads %s in %s', (cpuPercent, text, className) => {
    useMetricsStore.setState({ system: metrics({ cpuPercent, ramUsedMb: 4400, ramTotalMb: 16000 }) });
    bar();
    const figures = screen.getByTestId('host-metrics');
    expect(figures.textContent).toBe(`CPU ${text}RAM 4/16GB`);
    expect(within(figures).getByText(text).className).toBe(className);
  });
});

describe('user chip', () => {
  const chip = () => document.querySelector('.topnav-user-chip') as HTMLElement;
  const marks = () => [...chip().querySelectorAll('[title]')].map((e) => e.getAttribute('title'));

  it.each([
    ['an owner with a tier', { role: 'owner', donatorTier: 'gold' }, ['Owner'], null],
    ['an admin', { role: 'admin' }, ['Admin'], null],
    ['rank 7', { role: 'member', rank: 7, donatorTier: 'gold' }, ['Owner'], null],
    ['a VIP member with a tier', { role: 'member', vip: true, donatorTier: 'gold' }, ['VIP'], 'GOLD'],
  ] as const)('%s', (_name, who, expected, tier) => {
    bar('/', who);
    expect(marks()).toEqual(expected);
    expect(chip().querySelector('.tier-chip')?.textContent ?? null).toBe(tier);
  });

  it('opens the profile on the maker\'s site with the name as one segment', async () => {
    bar('/', { username: 'a/../b' });
    expect(chip().title).toBe('View profile on cindermoorex.com');
    expect(chip().textContent).toContain('a/../b');
    fireEvent.click(chip());
    await settle();
    expect(fake.calls.at(-1)).toEqual({ kind: 'op', name: 'opener.open_url', args: { url: 'https://cindermoorex.com/users/a%2F..%2Fb' } });
  });

  it('without a name: "?" and "-", and a click opens nothing', () => {
    bar('/', { username: '' });
    expect(chip().querySelector('.kv-avatar')?.textContent).toBe('?');
    expect(chip().querySelector('.topnav-username')?.textContent).toBe('-');
    fireEvent.click(chip());
    expect(fake.names('op')).not.toContain('opener.open_url');
  });

  it('an avatar that fails to load gives way to the initial', () => {
    bar('/', { username: 'ada', avatarUrl: 'https://cdn.example/a.png' });
    const img = chip().querySelector('img')!;
    fireEvent.error(img);
    expect(chip().querySelector('.kv-avatar')?.textContent).toBe('A');
  });
});

describe('admin buttons', () => {
  it('a member sees neither', () => {
    bar('/', { role: 'member', rank: 3 });
    expect([button('Dashboard'), button('Mod Manager')]).toEqual([null, null]);
  });

  it.each([
    ['/servers/mc/console', 'Mod Manager', '/servers/mc/mods', []],
    ['/mods', 'Mod Manager', '/mods', ['Mod Manager']],
    ['/servers/a%2Fb', 'Mod Manager', '/servers/a%2Fb/mods', []],
    ['/dashboard', 'Dashboard', '/dashboard', ['Dashboard']],
    ['/', 'Settings', '/settings', []],
  ])('on %s, %s opens %s', (path, name, target, highlighted) => {
    bar(path, { role: 'admin' });
    const active = [...document.querySelectorAll('.kv-topnav .kv-winbtn.active')].map((b) => b.getAttribute('aria-label'));
    expect(active).toEqual(highlighted);
    fireEvent.click(button(name)!);
    expect(location().path).toBe(target);
  });
});

describe('notifications menu', () => {
  const push = (type: 'crash' | 'update', serverId: string, ago: number) =>
    useNotificationStore.getState().push({ type, serverId, serverName: `${serverId} name`, timestamp: Date.now() - ago });

  it('opening marks every item read; one arriving while open stays unread', () => {
    push('crash', 'mc', 1000);
    bar();
    expect(screen.queryByTestId('unread-dot')).not.toBeNull();
    fireEvent.click(button('Notifications')!);
    expect(screen.queryByTestId('unread-dot')).toBeNull();
    act(() => push('update', 'rust', 0));
    expect(useNotificationStore.getState().items.map((i) => i.read)).toEqual([false, true]);
    fireEvent.click(button('Notifications')!);
    fireEvent.click(button('Notifications')!);
    expect(useNotificationStore.getState().items.every((i) => i.read)).toBe(true);
  });

  it('rows show the kind, the server and the age, and open the server page', () => {
    push('update', 'rust', 61 * 60_000);
    push('crash', 'a/../b', 59_000);
    bar();
    fireEvent.click(button('Notifications')!);
    const rows = [...document.querySelectorAll('.kv-notif-row')] as HTMLElement[];
    expect(rows.map((r) => [r.className, r.textContent])).toEqual([
      ['kv-notif-row notif-crash', 'Server Crasheda/../b name59s ago'],
      ['kv-notif-row notif-update', 'Update Availablerust name1h ago'],
    ]);
    fireEvent.click(rows[0]);
    expect(location().path).toBe('/servers/a%2F..%2Fb');
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('a press outside closes it; inside does not', () => {
    bar();
    fireEvent.click(button('Notifications')!);
    fireEvent.mouseDown(screen.getByRole('menu'));
    expect(screen.queryByRole('menu')).not.toBeNull();
    fireEvent.mouseDown(document.querySelector('.topnav-free')!);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('"Clear all" empties the list', () => {
    push('crash', 'mc', 0);
    bar();
    fireEvent.click(button('Notifications')!);
    fireEvent.click(button('Clear all notifications')!);
    expect(screen.getByRole('menu').textContent).toBe('NotificationsNo notifications');
    expect(button('Clear all notifications')).toBeNull();
  });
});

describe('window and session buttons', () => {
  it.each([
    ['Minimize', 'window.minimize'],
    ['Maximize', 'window.toggle_maximize'],
    ['Close', 'window.destroy'],
  ])('%s calls %s', async (name, op) => {
    bar();
    fireEvent.click(button(name)!);
    await settle();
    expect(fake.names('op')).toEqual([op]);
  });

  it('Sign out calls logout and forgets the user, even when it fails', async () => {
    fake = freshPage({ logout: new Error('Not authenticated') });
    bar();
    fireEvent.click(button('Sign out')!);
    await settle();
    expect(fake.names('cmd')).toEqual(['logout']);
    expect(useAuthStore.getState().user).toBeNull();
  });

  it('the logo opens home', () => {
    bar('/settings');
    fireEvent.click(button('Go to home')!);
    expect(location().path).toBe('/');
  });
});
