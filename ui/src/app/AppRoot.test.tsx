import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { CLOSE_REQUESTED, setTransport } from '../shell';
import { useAuthStore } from '../stores/authStore';
import { useMetricsStore } from '../stores/metricsStore';
import { useServerStore } from '../stores/serverStore';
import { freshPage, metrics, server, settle, status, user } from '../testing/fixtures';
import { location, renderAt } from '../testing/renderApp';

afterEach(() => setTransport(null));

const signedIn = (overrides = {}) => freshPage({ get_current_user: user(overrides), list_servers: [] });

describe('start-up', () => {
  it('shows only the empty base area while the session check runs', async () => {
    freshPage({ get_current_user: () => new Promise(() => {}) });
    const { container } = renderAt('/');
    await settle();
    expect(container.querySelectorAll('button').length).toBe(0);
    expect(container.firstElementChild?.className).toContain('bg-kv-bg');
  });

  it.each([
    ['no session', null],
    ['a failed session check', new Error('get_current_user is not available in this build')],
  ])('%s sends every path to /login, replacing it', async (_name, answer) => {
    freshPage({ get_current_user: answer });
    renderAt('/servers/mc');
    await waitFor(() => expect(location()).toEqual({ path: '/login', nav: 'REPLACE' }));
    expect(screen.queryByRole('button', { name: 'Sign out' })).toBeNull();
  });

  it('reads the two settings after the session check', async () => {
    const fake = signedIn();
    renderAt('/');
    await waitFor(() => expect(fake.names('cmd')).toContain('get_setting'));
    const cmds = fake.names('cmd');
    expect(cmds[0]).toBe('get_current_user');
    expect(cmds.filter((c) => c === 'get_setting').length).toBe(2);
  });
});

describe('the signed-out strip', () => {
  it.each([
    ['Minimize', 'window.minimize'],
    ['Close', 'window.destroy'],
  ])('%s calls %s', async (name, op) => {
    const fake = freshPage({ get_current_user: null });
    useServerStore.setState({ servers: [server('mc', { state: 'online' })] });
    renderAt('/login');
    fireEvent.click(await screen.findByRole('button', { name }));
    await settle();
    expect(fake.names('op')).toContain(op);
    expect(screen.queryByText('Servers still running')).toBeNull();
  });
});

describe('routes', () => {
  it.each([
    ['a member (rank 3) on /dashboard', { role: 'member', rank: 3 }, '/dashboard', '/', 'REPLACE'],
    ['a member on a console route', { role: 'member', rank: 3 }, '/servers/mc/console', '/', 'REPLACE'],
    ['a member on /mods', { role: 'member', rank: 3 }, '/mods', '/', 'REPLACE'],
    ['rank 5 on /dashboard', { role: 'member', rank: 5 }, '/dashboard', '/dashboard', 'POP'],
    ['an admin on /servers/mc/mods', { role: 'admin' }, '/servers/mc/mods', '/servers/mc/mods', 'POP'],
    ['a member on /settings', { role: 'member' }, '/settings', '/settings', 'POP'],
    ['anyone signed in on /login', { role: 'member' }, '/login', '/', 'REPLACE'],
  ])('%s ends on %s', async (_name, who, from, path, nav) => {
    signedIn(who);
    renderAt(from);
    await screen.findByRole('button', { name: 'Sign out' });
    await waitFor(() => expect(location()).toEqual({ path, nav }));
  });
});

describe('signed in', () => {
  it('fetches and syncs each time a user id becomes set', async () => {
    const fake = signedIn();
    renderAt('/');
    await waitFor(() => expect(fake.names('cmd').filter((c) => c === 'sync_servers').length).toBe(1));
    expect(fake.names('cmd').filter((c) => c === 'list_servers').length).toBeGreaterThanOrEqual(1);

    const before = fake.names('cmd').filter((c) => c === 'sync_servers').length;
    await act(async () => useAuthStore.setState({ user: null }));
    await act(async () => useAuthStore.setState({ user: user() }));
    await waitFor(() => expect(fake.names('cmd').filter((c) => c === 'sync_servers').length).toBe(before + 1));
  });

  it('keeps the last user\'s servers after signing out', async () => {
    signedIn();
    renderAt('/');
    await screen.findByRole('button', { name: 'Sign out' });
    await act(async () => useServerStore.setState({ servers: [server('mc')] }));
    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    await waitFor(() => expect(location().path).toBe('/login'));
    expect(useServerStore.getState().servers.map((s) => s.id)).toEqual(['mc']);
  });

  it('feeds the events into the stores and stops listening when it unmounts', async () => {
    const fake = signedIn();
    const view = renderAt('/');
    await screen.findByRole('button', { name: 'Sign out' });
    useServerStore.setState({ servers: [server('mc')], jobs: { mc: { kind: 'install', startedAt: 0 } } });
    act(() => {
      fake.emit('system-metrics', metrics({ cpuPercent: 33 }));
      fake.emit('server-status', status('mc', { state: 'online' }));
      fake.emit('server-job-output', { serverId: 'mc', line: 'Loading Steam API...OK' });
      fake.emit('server-job-output', null);
    });
    expect(useMetricsStore.getState().system?.cpuPercent).toBe(33);
    expect(useServerStore.getState().servers[0].state).toBe('online');
    expect(useServerStore.getState().jobs.mc.lastLine).toBe('Loading Steam API...OK');
    view.unmount();
    await settle();
    const unlistened = fake.calls.filter((c) => c.name === 'event.unlisten').map((c) => (c.args as { event: string }).event);
    expect(unlistened.sort()).toEqual([CLOSE_REQUESTED, 'server-job-output', 'server-status', 'system-metrics'].sort());
  });
});

describe('the close guard', () => {
  async function closeRequested(fake: ReturnType<typeof signedIn>) {
    await act(async () => {
      fake.emit(CLOSE_REQUESTED, null);
      await settle();
    });
  }

  it('with no server running the window closes at once', async () => {
    const fake = signedIn();
    renderAt('/');
    await screen.findByRole('button', { name: 'Sign out' });
    await act(async () => useServerStore.setState({ servers: [server('a', { state: 'offline' }), server('b', { state: 'crashed' })] }));
    await closeRequested(fake);
    expect(fake.names('op')).toContain('window.destroy');
    expect(screen.queryByText('Servers still running')).toBeNull();
  });

  it('names the running servers; Cancel keeps the window, Quit destroys it', async () => {
    const fake = signedIn();
    renderAt('/');
    await screen.findByRole('button', { name: 'Sign out' });
    await act(async () =>
      useServerStore.setState({
        servers: [
          server('a', { displayName: 'Alpha', state: 'online' }),
          server('b', { displayName: 'Beta', state: 'offline' }),
          server('c', { displayName: 'Gamma', state: 'starting' }),
        ],
      }),
    );
    await closeRequested(fake);
    const dialog = screen.getByRole('alertdialog', { name: 'Servers still running' });
    expect(dialog.querySelector('strong')?.textContent).toBe('Alpha, Gamma');
    expect(dialog.querySelector('p')?.textContent).toBe(
      'Alpha, Gamma will keep running as a background process. Quit anyway?',
    );
    expect(fake.names('op')).not.toContain('window.destroy');

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(fake.names('op')).not.toContain('window.destroy');

    await closeRequested(fake);
    fireEvent.click(screen.getByRole('button', { name: 'Quit' }));
    await settle();
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(fake.names('op').filter((o) => o === 'window.destroy').length).toBe(1);
  });

  it('the title bar\'s Close destroys without asking', async () => {
    const fake = signedIn();
    renderAt('/');
    await screen.findByRole('button', { name: 'Sign out' });
    await act(async () => useServerStore.setState({ servers: [server('a', { state: 'online' })] }));
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await settle();
    expect(fake.names('op')).toContain('window.destroy');
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});
