import { act, fireEvent, screen, within } from '@testing-library/react';
import { Route, Routes, useNavigate } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { ServerPage } from '../pages/ServerPage';
import { setTransport } from '../shell';
import { SITE_URL } from '../site';
import { useAuthStore } from '../stores/authStore';
import { useServerStore } from '../stores/serverStore';
import type { Answer } from '../testing/fakeTransport';
import { freshPage, later, server, settle, status, user } from '../testing/fixtures';
import { location, renderAt } from '../testing/renderApp';
import type { ServerState, ServerSummary } from '../types';

function GoTo({ path }: { path: string }) {
  const navigate = useNavigate();
  return <button onClick={() => navigate(path)}>go {path}</button>;
}

const page = (
  <>
    <Routes>
      <Route path="/servers/:id" element={<ServerPage />} />
      <Route path="*" element={null} />
    </Routes>
    <GoTo path="/servers/other" />
  </>
);

const MC = server('mc', { displayName: 'Velmora SMP', game: 'Minecraft', engine: 'Minecraft', state: 'online' });
const ARK = server('ark', { displayName: 'Ark  Island', game: 'ARK', engine: 'ARK', state: 'online' });

async function open(servers: ServerSummary[], answers: Record<string, Answer> = {}, opts: { operator?: boolean; path?: string } = {}) {
  const fake = freshPage({ fetch_launcher_news: [], fetch_launcher_changelog: [], ...answers });
  useServerStore.setState({ servers });
  useAuthStore.setState({ user: user(opts.operator ? { role: 'owner' } : {}), checking: false });
  renderAt(opts.path ?? `/servers/${servers[0]?.id ?? 'missing'}`, page);
  await act(settle);
  return fake;
}

const mainButton = () => document.querySelector<HTMLButtonElement>('.server-hero-launch-btn')!;
const pill = () => document.querySelector('.server-hero-progress')?.textContent ?? null;
const ready = () => document.querySelector('.server-hero-ready-text')?.textContent;
const cmds = (fake: ReturnType<typeof freshPage>) => fake.calls.filter((c) => c.kind === 'cmd');
const opened = (fake: ReturnType<typeof freshPage>) =>
  fake.calls.filter((c) => c.name === 'opener.open_url').map((c) => (c.args as { url: string }).url);

beforeEach(() => localStorage.clear());
afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('not found', () => {
  it('shows "Server not found." until the list has the id, and "Go back" goes home', async () => {
    await open([], {}, { path: '/servers/mc' });
    expect(screen.getByText('Server not found.')).toBeTruthy();
    act(() => useServerStore.setState({ servers: [MC] }));
    expect(screen.getByRole('heading', { name: 'Velmora SMP' })).toBeTruthy();
    act(() => useServerStore.setState({ servers: [] }));
    fireEvent.click(screen.getByRole('button', { name: 'Go back' }));
    expect(location().path).toBe('/');
  });
});

describe('operator view', () => {
  it('runs the server store actions from the main button; each answer brings the state without a status event', async () => {
    let process: ServerState = 'online';
    const fake = await open([server('s', { state: 'offline' })], { get_server_status: () => status('s', { state: process }) }, { operator: true });
    expect(mainButton().textContent).toBe('LAUNCH');
    fireEvent.click(mainButton());
    await act(settle);
    expect(cmds(fake).slice(-2)).toEqual([
      { kind: 'cmd', name: 'launch_server', args: { id: 's' } },
      { kind: 'cmd', name: 'get_server_status', args: { id: 's' } },
    ]);
    expect(mainButton().textContent).toBe('STOP SERVER');
    act(() => useServerStore.getState().updateStatus('s', status('s', { state: 'online', version: '1.21' })));
    expect([mainButton().textContent, mainButton().className, ready()]).toEqual([
      'STOP SERVER',
      'server-hero-launch-btn launch-btn-stop',
      'Server is live · v1.21',
    ]);
    process = 'offline';
    fireEvent.click(mainButton());
    await act(settle);
    expect(cmds(fake).slice(-2).map((c) => c.name)).toEqual(['stop_server', 'get_server_status']);
    expect(mainButton().textContent).toBe('LAUNCH');
  });

  it('RESTART on a crashed server shows the state the restart left once it answered', async () => {
    const answer = later<null>();
    await open([server('s', { state: 'crashed' })], { restart_server: () => answer.promise, get_server_status: () => status('s', { state: 'online' }) }, { operator: true });
    expect(mainButton().textContent).toBe('RESTART');
    fireEvent.click(mainButton());
    await act(settle);
    expect([mainButton().textContent, document.querySelector('.server-hero-status')?.textContent]).toEqual(['STOPPING…', 'Stopping…']);
    await act(async () => answer.resolve(null));
    expect([mainButton().textContent, document.querySelector('.server-hero-status')?.textContent]).toEqual(['STOP SERVER', 'Online']);
  });

  it('a server without files: LAUNCH disabled, the path row, no update banner; a saved path reloads the list', async () => {
    const missing = server('s', { installDetected: false, updateAvailable: true });
    const fake = await open([missing], { list_servers: [{ ...missing, installDetected: true }] }, { operator: true });
    expect([mainButton().disabled, ready()]).toEqual([true, 'Game not detected. Set your install path below.']);
    expect(screen.queryByText('Update available')).toBeNull();
    const input = screen.getByPlaceholderText('/srv/quilm/my-server') as HTMLInputElement;
    const setPath = screen.getByRole('button', { name: 'Set Path' }) as HTMLButtonElement;
    fireEvent.change(input, { target: { value: '   ' } });
    expect(setPath.disabled).toBe(true);
    fireEvent.change(input, { target: { value: '  /srv/game ' } });
    fireEvent.click(setPath);
    await act(settle);
    expect(cmds(fake).slice(-2)).toEqual([
      { kind: 'cmd', name: 'update_server_install_path', args: { id: 's', path: '/srv/game' } },
      { kind: 'cmd', name: 'list_servers', args: undefined },
    ]);
    expect(screen.queryByPlaceholderText('/srv/quilm/my-server')).toBeNull();
    expect(screen.getByText('Update available')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    await act(settle);
    expect(cmds(fake).find((c) => c.name === 'apply_server_update')?.args).toEqual({ serverId: 's' });
  });

  it('a refused path keeps the typed text and says why', async () => {
    const fake = await open([server('s', { installDetected: false })], { update_server_install_path: new Error('Permission denied: server.install') }, { operator: true });
    const input = screen.getByPlaceholderText('/srv/quilm/my-server') as HTMLInputElement;
    fireEvent.change(input, { target: { value: '/etc' } });
    fireEvent.click(screen.getByRole('button', { name: 'Set Path' }));
    await act(settle);
    expect(input.value).toBe('/etc');
    expect(document.querySelector('.server-path-outcome')?.textContent).toBe('Permission denied: server.install');
    expect(cmds(fake).some((c) => c.name === 'list_servers')).toBe(false);
  });

  it.each([
    ['a folder with the game', 'Steamcmd', true, 'Install path saved: /srv/game'],
    ['an empty new folder', 'Steamcmd', false, 'Install path saved: /srv/game. No game is there yet; SteamCMD Install can fill it.'],
    ['an empty folder of an artifact server', 'FivemArtifact', false, 'Install path saved: /srv/game. No game is there yet; Download Artifact can fill it.'],
    ['an empty folder with no installer', 'Custom', false, 'Install path saved: /srv/game. No game is there yet.'],
  ])('Set Path with %s says what it saved', async (_name, updateType, found, text) => {
    const missing = server('s', { installDetected: false, updateType });
    await open([missing], { list_servers: [{ ...missing, installDetected: found }] }, { operator: true });
    fireEvent.change(screen.getByPlaceholderText('/srv/quilm/my-server'), { target: { value: '/srv/game' } });
    fireEvent.click(screen.getByRole('button', { name: 'Set Path' }));
    await act(settle);
    expect(document.querySelector('.server-path-outcome')?.textContent).toBe(text);
    expect(screen.queryByPlaceholderText('/srv/quilm/my-server') === null).toBe(found);
  });

  const toast = () => document.querySelector('.server-launch-error-toast');
  it.each([
    ['LAUNCH', 'offline', 'launch_server', 'No install path configured for s', 'LAUNCH'],
    ['STOP SERVER', 'online', 'stop_server', "'s' runs on game.example: the launcher starts remote servers but cannot stop them", 'STOP SERVER'],
    ['RESTART', 'crashed', 'restart_server', 'Server did not stop within 15 seconds', 'LAUNCH'],
    ['SteamCMD Install', 'offline', 'apply_server_update', 'No such file or directory (os error 2)', 'LAUNCH'],
  ] as const)('a failed %s shows the back end\'s text until dismissed; the state reverts as the store says', async (control, state, command, text, after) => {
    const s = server('s', { state, updateType: 'Steamcmd', updateAvailable: true });
    const fake = await open([s], { [command]: new Error(text), get_server_status: status('s', { state: 'online' }) }, { operator: true });
    const button = control === 'SteamCMD Install' ? screen.getByRole('button', { name: control }) : mainButton();
    fireEvent.click(button);
    await act(settle);
    expect(cmds(fake).some((c) => c.name === command)).toBe(true);
    expect(within(toast() as HTMLElement).getByText(text)).toBeTruthy();
    expect(mainButton().textContent).toBe(after);
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss error' }));
    expect(toast()).toBeNull();
  });

  it('a failure stays until the next success of an action on that server', async () => {
    const fake = await open([server('s', { state: 'offline' })], { launch_server: new Error('Server is already running'), get_server_status: status('s', { state: 'online' }) }, { operator: true });
    fireEvent.click(mainButton());
    await act(settle);
    expect(toast()?.textContent).toContain('Server is already running');
    fake.answers.launch_server = null;
    fireEvent.click(mainButton());
    await act(settle);
    expect([toast(), mainButton().textContent]).toEqual([null, 'STOP SERVER']);
  });

  it('an install shows that it runs and for how long, then goes', async () => {
    const install = later<null>();
    const s = server('s', { state: 'offline', updateType: 'Steamcmd' });
    await open([s], { apply_server_update: () => install.promise, list_servers: [s] }, { operator: true });
    vi.useFakeTimers({ now: 1_000_000 });
    fireEvent.click(screen.getByRole('button', { name: 'SteamCMD Install' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    const job = () => document.querySelector('.server-hero-job')?.textContent ?? null;
    expect([job(), screen.getByRole('button', { name: 'Installing…' }) !== null]).toEqual(['Install running for 0:00', true]);
    await act(() => vi.advanceTimersByTimeAsync(65_000));
    expect(job()).toBe('Install running for 1:05');
    await act(async () => install.resolve(null));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(job()).toBeNull();
  });

  it('a running install shows the last line its program printed, in full in its title', async () => {
    const install = later<null>();
    const s = server('s', { state: 'offline', updateType: 'Steamcmd' });
    await open([s], { apply_server_update: () => install.promise, list_servers: [s] }, { operator: true });
    fireEvent.click(screen.getByRole('button', { name: 'SteamCMD Install' }));
    await act(settle);
    const output = () => document.querySelector('.server-hero-job-output');
    const shown = () => [output()?.textContent ?? null, output()?.getAttribute('title') ?? null];
    // none printed yet
    expect([document.querySelector('.server-hero-job') !== null, output()]).toEqual([true, null]);
    const long = ` Update state (0x61) downloading, progress: 45.12 (${'9'.repeat(300)} / 1)`;
    act(() => useServerStore.getState().noteJobOutput('s', long));
    expect(shown()).toEqual([long, long]);
    await act(async () => install.resolve(null));
    await act(settle);
    expect([document.querySelector('.server-hero-job'), output()]).toEqual([null, null]);
  });

  it.each([
    ['remote-ssh', { launch: { type: 'remote-ssh' }, remote: { host: 'game.example' } }, "'s' runs on game.example: the launcher starts remote servers but cannot stop them"],
    ['local-process', { launch: { type: 'local-process' }, remote: { host: '' } }, null],
    ['unreadable', new Error("Server 's' not found"), null],
  ])('a %s server says whether the launcher can stop it, next to the run controls', async (_name, config, note) => {
    const fake = await open([server('s', { state: 'online' })], { get_server: config }, { operator: true });
    expect(cmds(fake).find((c) => c.name === 'get_server')?.args).toEqual({ id: 's' });
    expect(document.querySelector('.server-hero-remote-note')?.textContent ?? null).toBe(note);
  });

  it('encodes the id and the slug in links and the console route', async () => {
    const odd = server('a b&c/d', { displayName: 'Dark  Realm#1', state: 'crashed', updateType: 'Steamcmd' });
    const fake = await open([odd], {}, { operator: true, path: `/servers/${encodeURIComponent('a b&c/d')}` });
    expect(mainButton().textContent).toBe('RESTART');
    expect(screen.getByRole('button', { name: 'SteamCMD Install' }).getAttribute('title')).toBe('Download or repair server files');
    fireEvent.click(screen.getByRole('button', { name: 'Full Log' }));
    fireEvent.click(screen.getByRole('button', { name: 'View All' }));
    fireEvent.click(screen.getByRole('button', { name: 'Community Page' }));
    await act(settle);
    expect(opened(fake)).toEqual([
      `${SITE_URL}/updates?server=a%20b%26c%2Fd`,
      `${SITE_URL}/updates`,
      `${SITE_URL}/servers/dark-realm%231`,
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Console' }));
    expect(location().path).toBe('/servers/a%20b%26c%2Fd/console');
  });
});

describe('hero', () => {
  it('sets the accent properties and quotes the banner address', async () => {
    await open([server('s', { accentColor: '#112233', banner: 'https://cdn.example/b.png?")' })]);
    const root = document.querySelector<HTMLElement>('.server-home')!;
    expect(['--card-accent', '--hero-glow', '--center-glow', '--banner-url'].map((p) => root.style.getPropertyValue(p))).toEqual([
      '#112233',
      'radial-gradient(ellipse at 50% -10%, #11223320 0%, transparent 55%)',
      'radial-gradient(ellipse at 50% 40%, #11223322 0%, transparent 65%)',
      'url("https://cdn.example/b.png?\\")")',
    ]);
    expect(screen.getByTestId('server-banner')).toBeTruthy();
  });

  it('shows the status row, tags, own-launcher links and the status bar', async () => {
    const s = server('s', {
      state: 'online',
      tags: ['PvP', ' ', 'Unknown', 'EU'],
      modpack: { manifestUrl: 'https://x/m.json', mrpackUrl: 'https://x/p.mrpack', curseforgeUrl: null },
    });
    const fake = await open([s]);
    act(() => useServerStore.getState().updateStatus('s', status('s', { playerCount: 0, maxPlayers: 0, version: '2.0' })));
    expect(document.querySelector('.server-hero-status')!.textContent).toBe('Online·0 players');
    expect([...document.querySelectorAll('.server-hero-tag')].map((t) => t.textContent)).toEqual(['PvP', 'EU']);
    expect(screen.queryByRole('button', { name: 'CurseForge pack' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Modrinth pack' }));
    fireEvent.click(screen.getByRole('button', { name: 'Pellivar' }));
    await act(settle);
    expect(opened(fake)[0]).toBe('https://x/p.mrpack');
    expect(opened(fake)[1]).toMatch(/^https:\/\/.+\/pellivar\/$/);
    expect(document.querySelector('.server-home-statusbar')!.textContent).toContain('s·Minecraft·v2.0');
  });
});

describe('panels', () => {
  it('fetch both lists on open and show them as text; the badge colours by exact type', async () => {
    const fake = await open([ARK], {
      fetch_launcher_news: [
        { id: 1, type: 'EVENT', title: '<img src=x onerror=alert(1)>', body: 'Body', date: 'Mon' },
        { id: 2, type: 'update', title: { bad: 1 }, body: 'b', date: 3 },
        'junk',
      ],
      fetch_launcher_changelog: [{ version: '1.1', date: 'Tue', items: ['fix', 'more'] }, { version: '1.0', items: {} }],
    });
    expect(cmds(fake).slice(0, 2)).toEqual([
      { kind: 'cmd', name: 'fetch_launcher_news', args: { serverId: 'ark' } },
      { kind: 'cmd', name: 'fetch_launcher_changelog', args: { serverId: 'ark' } },
    ]);
    const news = screen.getByRole('complementary', { name: 'Announcements' });
    const titles = [...news.querySelectorAll('.news-item-title')].map((t) => t.textContent);
    expect(titles).toEqual(['<img src=x onerror=alert(1)>', '']);
    expect(news.querySelector('img')).toBeNull();
    const badges = [...news.querySelectorAll<HTMLElement>('.news-type-badge')];
    expect(badges.map((b) => [b.style.getPropertyValue('--news-color'), b.style.getPropertyValue('--news-bg')])).toEqual([
      ['#f59e0b', '#f59e0b1a'],
      ['#22c55e', '#22c55e1a'],
    ]);
    const notes = screen.getByRole('complementary', { name: 'Patch Notes' });
    expect([...notes.querySelectorAll('.changelog-items')].map((l) => l.children.length)).toEqual([2, 0]);
  });

  it('show skeletons while loading and the empty states after failures', async () => {
    const news = later<unknown>();
    await open([ARK], { fetch_launcher_news: () => news.promise, fetch_launcher_changelog: new Error('error sending request') });
    const skeletons = screen.getAllByTestId('panel-skeleton');
    expect(skeletons.map((s) => s.querySelectorAll('.panel-skeleton-block').length)).toEqual([4]);
    expect(screen.getByText('No patch notes')).toBeTruthy();
    expect(screen.getByText('Connect to VelmoraCP to load changelog')).toBeTruthy();
    await act(async () => news.resolve({ error: 'not a list' }));
    expect(screen.getByText('No announcements')).toBeTruthy();
    expect(screen.getByText('Connect to VelmoraCP to load news')).toBeTruthy();
  });

  it('drop a reply for a server no longer shown and fetch again for the new id', async () => {
    const first = later<unknown>();
    const fake = await open([ARK, server('other', { displayName: 'Other' })], {
      fetch_launcher_news: (args: Record<string, unknown> | undefined) => (args?.serverId === 'ark' ? first.promise : [{ id: 'o', type: 'NEWS', title: 'Other news' }]),
    });
    fireEvent.click(screen.getByRole('button', { name: 'go /servers/other' }));
    await act(settle);
    await act(async () => first.resolve([{ id: 'a', type: 'NEWS', title: 'Ark news' }]));
    expect(screen.getByText('Other news')).toBeTruthy();
    expect(screen.queryByText('Ark news')).toBeNull();
    expect(cmds(fake).filter((c) => c.name === 'fetch_launcher_news').map((c) => c.args)).toEqual([{ serverId: 'ark' }, { serverId: 'other' }]);
  });
});

describe('connect', () => {
  it('a remembered folder spares the detection; a clean result sends the join request', async () => {
    localStorage.setItem('quilm:gamePath:ark', '/games/ark');
    const fake = await open([ARK], { connect_to_server: { uri: 'steam://run/1//+connect+h+1', modpack: null } });
    expect(mainButton().getAttribute('title')).toBe('Connect to Ark  Island');
    expect(mainButton().textContent).toBe('CONNECT TO ARK  ISLAND');
    fireEvent.click(mainButton());
    await act(settle);
    expect(cmds(fake).slice(2).map((c) => [c.name, c.args])).toEqual([
      ['connect_to_server', { serverId: 'ark' }],
      ['join_server', { serverId: 'ark' }],
    ]);
    expect([mainButton().disabled, screen.queryByRole('dialog')]).toEqual([false, null]);
  });

  it.each([
    ['ARK', '/games/ark', '/games/ark'],
    ['Minecraft', '/home/u/.minecraft', null],
    ['ARK', null, null],
  ])('engine %s, detected %s: stored %s', async (engine, found, stored) => {
    const fake = await open([server('s', { engine, state: 'online' })], { detect_game_folder: found, connect_to_server: { uri: 'x', modpack: null } });
    fireEvent.click(mainButton());
    await act(settle);
    expect(cmds(fake).find((c) => c.name === 'detect_game_folder')?.args).toEqual({ engine });
    expect(localStorage.getItem(`quilm:gamePath:${engine.toLowerCase()}`)).toBe(stored);
  });

  it('a failed detection warns and the connect goes on', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fake = await open([ARK], { detect_game_folder: new Error('lock poisoned'), connect_to_server: { uri: 'x', modpack: null } });
    fireEvent.click(mainButton());
    await act(settle);
    expect(warn).toHaveBeenCalledWith('detect_game_folder failed:', 'lock poisoned');
    expect(cmds(fake).some((c) => c.name === 'join_server')).toBe(true);
  });

  it('a failure shows the friendly line for 5.5 s, no join; Dismiss and a new connect clear it', async () => {
    const fake = await open([ARK], { connect_to_server: new Error('ARK is not online yet: it has no public address.') });
    vi.useFakeTimers();
    const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(mainButton());
    await flush();
    // The friendly sentence, and below it the back end's own words.
    expect(screen.getByRole('alert').textContent).toBe('Failed to connect. Please try again.ARK is not online yet: it has no public address.Dismiss');
    expect(document.querySelector('.server-launch-error-detail')?.textContent).toBe('ARK is not online yet: it has no public address.');
    expect(cmds(fake).some((c) => c.name === 'join_server')).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(5499));
    expect(screen.queryByRole('alert')).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.queryByRole('alert')).toBeNull();

    fake.answers.connect_to_server = new Error('Steam is not running');
    fireEvent.click(mainButton());
    await flush();
    await act(() => vi.advanceTimersByTimeAsync(3000));
    fake.answers.connect_to_server = new Error('denied');
    fireEvent.click(mainButton());
    expect(screen.queryByRole('alert')).toBeNull();
    await flush();
    // the new text has a timer of its own, not the rest of the last one
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(screen.getByRole('alert').textContent).toContain('Permission denied.');
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss error' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('follows this server\'s progress while connecting and clears it at the end', async () => {
    const result = later<unknown>();
    const fake = await open([ARK], { connect_to_server: () => result.promise });
    fireEvent.click(mainButton());
    await act(settle);
    expect([mainButton().textContent, mainButton().disabled, ready()]).toEqual(['LAUNCHING…', true, 'Launching ARK...']);
    const listened = fake.calls.find((c) => c.name === 'event.listen')!.args as { event: string; id: number };
    expect(listened.event).toBe('quilm:mod-install-progress');
    act(() => fake.emit('quilm:mod-install-progress', { serverId: 'ark', current: 1, total: 3, modId: 'a', modName: 'A', state: 'downloading' }));
    expect([pill(), ready()]).toEqual(['Installing 1 of 3 mods...', 'Installing mods (1/3)...']);
    act(() => fake.emit('quilm:mod-install-progress', { serverId: 'mc', current: 3, total: 3 }));
    expect(pill()).toBe('Installing 1 of 3 mods...');
    act(() => fake.emit('quilm:mod-install-progress', { current: 3, total: 3 }));
    expect(pill()).toBe('Launching...');
    await act(async () => result.resolve({ uri: 'x', modpack: null }));
    expect(pill()).toBeNull();
    expect(fake.calls.some((c) => c.name === 'event.unlisten' && (c.args as { id: number }).id === listened.id)).toBe(true);
    act(() => fake.emit('quilm:mod-install-progress', { serverId: 'ark', current: 1, total: 3 }));
    expect([pill(), ready()]).toEqual([null, 'Server is live, click Connect to join']);
  });

  it('a subscription set up after the connect ended is removed at once', async () => {
    const listening = later<null>();
    const fake = await open([ARK], { 'event.listen': () => listening.promise, connect_to_server: { uri: 'x', modpack: null } });
    fireEvent.click(mainButton());
    await act(settle);
    expect(fake.calls.some((c) => c.name === 'event.unlisten')).toBe(false);
    await act(async () => listening.resolve(null));
    expect(fake.calls.filter((c) => c.name === 'event.unlisten').length).toBe(1);
  });

  it('manual files open the dialog and send no join; its completion connects again', async () => {
    const manual = [{ name: 'Sodium', fileName: 'sodium.jar', page: 'https://www.curseforge.com/x', folder: '/m' }];
    const fake = await open([ARK], {
      connect_to_server: { uri: null, modpack: { pack: 'P', version: '1', installed: 0, skipped: 0, fromBundle: 0, manual, failed: [] } },
      import_manual_downloads: { imported: 1, missing: [] },
    });
    fireEvent.click(mainButton());
    await act(settle);
    const dialog = screen.getByRole('dialog', { name: 'Download these yourself' });
    expect(within(dialog).getByText('sodium.jar')).toBeTruthy();
    expect(cmds(fake).some((c) => c.name === 'join_server')).toBe(false);
    fake.answers.connect_to_server = { uri: 'x', modpack: { pack: 'P', version: '1', installed: 1, skipped: 0, fromBundle: 0, manual: [], failed: [] } };
    fireEvent.click(within(dialog).getByRole('button', { name: 'Check Downloads' }));
    await act(settle);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(cmds(fake).map((c) => c.name).slice(-4)).toEqual(['import_manual_downloads', 'detect_game_folder', 'connect_to_server', 'join_server']);
  });

  it('only failed files: an empty list, the alert, Check Downloads disabled; Later closes', async () => {
    await open([ARK], {
      connect_to_server: { uri: null, modpack: { pack: 'P', version: '1', installed: 0, skipped: 0, fromBundle: 0, manual: [], failed: ['a.jar', 'b.jar'] } },
    });
    fireEvent.click(mainButton());
    await act(settle);
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).queryByRole('list')).toBeNull();
    expect(within(dialog).getByRole('alert').textContent).toBe('Could not download: a.jar, b.jar. Check your connection and press Connect again.');
    expect((within(dialog).getByRole('button', { name: 'Check Downloads' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Later' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
