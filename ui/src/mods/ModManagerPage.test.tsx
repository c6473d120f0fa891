import { act, fireEvent, screen, within } from '@testing-library/react';
import { Route, Routes } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';

import { ModManagerPage } from '../pages/ModManagerPage';
import { setTransport } from '../shell';
import { useServerStore } from '../stores/serverStore';
import { freshPage, later, server, settle } from '../testing/fixtures';
import { mod } from '../testing/modFixtures';
import { location, renderAt } from '../testing/renderApp';
import type { ModItem } from './modList';

afterEach(() => setTransport(null));

const page = (
  <Routes>
    <Route path="/mods" element={<ModManagerPage />} />
    <Route path="/servers/:id/mods" element={<ModManagerPage />} />
    <Route path="*" element={null} />
  </Routes>
);

const MC_MODS = [
  mod('fabric-api', { name: 'Fabric API', type: 'framework', mandatory: true }),
  mod('lithium', { name: 'Lithium', mandatory: true, source: 'Modrinth' }),
  mod('faithful', { name: 'Faithful', type: 'resource-pack', enabled: false, source: 'curseforge', version: null }),
  mod('shaders', { name: 'Shaders', enabled: true }),
];

function servers() {
  useServerStore.setState({
    servers: [server('mc', { displayName: 'Minecraft', accentColor: '#22c55e' }), server('ark', { displayName: 'ARK' })],
  });
}

async function open(path: string, answers: Record<string, unknown>) {
  const fake = freshPage(answers);
  servers();
  renderAt(path, page);
  await act(settle);
  return fake;
}

const subtitle = () => document.querySelector('.mods-subtitle')?.textContent;
const rowOf = (name: string) => screen.getByRole('row', { name });
const bodyText = () => document.querySelector('.mods-body')?.textContent ?? '';

describe('mod manager', () => {
  it('loads the route server: labels, REQ, toggles, badges and download buttons', async () => {
    const fake = await open('/servers/mc/mods', { list_mods: MC_MODS });
    expect(fake.calls).toEqual([{ kind: 'cmd', name: 'list_mods', args: { serverId: 'mc' } }]);
    expect(subtitle()).toBe('Minecraft · 3/4 enabled');
    const table = screen.getByRole('table', { name: 'Mods' });
    const texts = Array.from(table.children).map((el) => el.getAttribute('aria-label') ?? el.textContent);
    expect(texts.slice(1)).toEqual(['Required', 'Fabric API', 'Lithium', 'Optional: Resource Packs & Extras', 'Faithful', 'Shaders']);
    expect(within(rowOf('Fabric API')).getByText('REQ')).toBeTruthy();
    expect(within(rowOf('Fabric API')).queryByRole('switch')).toBeNull();
    expect(within(rowOf('Faithful')).getByRole('switch').getAttribute('aria-checked')).toBe('false');
    expect(rowOf('Faithful').className).toContain('mods-row-off');
    expect(within(rowOf('Faithful')).getByText('-')).toBeTruthy();
    expect(within(rowOf('Faithful')).queryByTitle('Download from Modrinth')).toBeNull();
    expect(within(rowOf('Lithium')).getByTitle('Download from Modrinth')).toBeTruthy();
    const source = within(rowOf('Lithium')).getByText('MODRINTH');
    expect(source.style.getPropertyValue('--src-bg')).toBe('#1bd96a18');
    expect(within(rowOf('Fabric API')).getByText('Framework').style.getPropertyValue('--type-color')).toBe('#7c3aed');
    const pkg = (name: string) => (rowOf(name).querySelector('.mod-pkg-icon') as HTMLElement).style.getPropertyValue('--pkg-color');
    expect([pkg('Shaders'), pkg('Faithful')]).toEqual(['#22c55e', 'rgb(var(--kv-muted))']);
    expect(screen.getByRole('button', { name: 'Install Mods' })).toBeTruthy();
  });

  it('"/mods" takes the first server of the list; the select lists servers by name', async () => {
    const fake = await open('/mods', { list_mods: [] });
    expect(fake.calls[0].args).toEqual({ serverId: 'mc' });
    const select = screen.getByRole('combobox', { name: 'Filter mods' }) as HTMLSelectElement;
    expect([select.value, Array.from(select.options).map((o) => o.textContent)]).toEqual(['mc', ['ARK', 'Minecraft']]);
    expect(screen.getByText('No mods configured')).toBeTruthy();
    expect(screen.getByText("Add mods to this server's JSON manifest to manage them here.")).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Install Mods' })).toBeNull();
  });

  it('with no servers nothing loads, no subtitle, the empty state; the first server to arrive is taken', async () => {
    const fake = freshPage({ list_mods: [mod('a')] });
    renderAt('/mods', page);
    await act(settle);
    expect(fake.calls).toEqual([]);
    expect(subtitle()).toBeUndefined();
    expect(screen.getByText('No mods configured')).toBeTruthy();
    act(() => servers());
    await act(settle);
    expect(fake.calls).toEqual([{ kind: 'cmd', name: 'list_mods', args: { serverId: 'mc' } }]);
    expect(subtitle()).toBe('Minecraft · 1/1 enabled');
  });

  it('shows the skeleton while loading, and a failed load in the banner', async () => {
    const answer = later<ModItem[]>();
    await open('/servers/mc/mods', { list_mods: () => answer.promise });
    const bars = screen.getByTestId('mods-skeleton').querySelectorAll('.mods-skeleton-bar');
    expect(bars.length).toBe(5);
    expect((screen.getByRole('button', { name: 'Check Updates' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer.reject('Server not found: mc'));
    expect(screen.getByRole('alert').textContent).toBe('Server not found: mc');
    expect(screen.getByText('No mods configured')).toBeTruthy();
  });

  it('a toggle stores the flag and changes the row; the last enabled Modrinth mod hides Install Mods', async () => {
    const fake = await open('/servers/mc/mods', { list_mods: [req('core', 'steam'), mod('only', { name: 'Only' })] });
    fireEvent.click(within(rowOf('Only')).getByRole('switch'));
    await act(settle);
    expect(fake.calls.at(-1)).toEqual({ kind: 'cmd', name: 'toggle_mod', args: { serverId: 'mc', modId: 'only', enabled: false } });
    expect(within(rowOf('Only')).getByRole('switch').getAttribute('aria-checked')).toBe('false');
    expect(subtitle()).toBe('Minecraft · 1/2 enabled');
    expect(screen.queryByRole('button', { name: 'Install Mods' })).toBeNull();
  });

  it('a toggle is disabled while it runs; a failed one leaves it and keeps an earlier error', async () => {
    const answer = later<null>();
    await open('/servers/mc/mods', { list_mods: [mod('a', { name: 'A' })], toggle_mod: () => answer.promise });
    const toggle = within(rowOf('A')).getByRole('switch') as HTMLButtonElement;
    fireEvent.click(toggle);
    expect(toggle.disabled).toBe(true);
    await act(async () => answer.reject('Permission denied: mods.manage'));
    expect([toggle.disabled, toggle.getAttribute('aria-checked')]).toEqual([false, 'true']);
    expect(screen.getByRole('alert').textContent).toBe('Permission denied: mods.manage');
  });

  it.each([
    ['one update', ['b'], 'Minecraft · 3/3 enabled· 1 update available', ['B']],
    ['two updates', ['a', 'b'], 'Minecraft · 3/3 enabled· 2 updates available', ['A', 'B']],
  ])('a check with %s marks exactly those rows', async (_name, ids, text, marked) => {
    const fake = await open('/servers/mc/mods', {
      list_mods: [mod('a', { name: 'A' }), mod('b', { name: 'B' }), mod('c', { name: 'C' })],
      check_mod_updates: { updates: ids, failed: [] },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Check Updates' }));
    await act(settle);
    expect(fake.calls.at(-1)).toEqual({ kind: 'cmd', name: 'check_mod_updates', args: { serverId: 'mc' } });
    expect(subtitle()).toBe(text);
    expect(['A', 'B', 'C'].filter((n) => within(rowOf(n)).queryByText('UPDATE'))).toEqual(marked);
    expect(screen.queryByText('All mods are up to date.')).toBeNull();
  });

  it('a check that finds nothing says so; "Checking…" while it runs', async () => {
    const answer = later<unknown>();
    await open('/servers/mc/mods', { list_mods: [mod('a')], check_mod_updates: () => answer.promise });
    fireEvent.click(screen.getByRole('button', { name: 'Check Updates' }));
    const checking = screen.getByRole('button', { name: 'Checking…' }) as HTMLButtonElement;
    expect(checking.disabled).toBe(true);
    await act(async () => answer.resolve({ updates: [], failed: [] }));
    expect(document.querySelector('.kv-banner-success')?.textContent).toBe('All mods are up to date.');
  });

  const SODIUM_500 = { id: 'b', error: 'HTTP 500' };
  const IRIS_DOWN = { id: 'c', error: 'Modrinth API request failed: error sending request' };
  it.each([
    ['one lookup failed', { updates: ['a'], failed: [SODIUM_500] }, 'Could not check 1 mod: Sodium (HTTP 500)', ['A']],
    [
      'two lookups failed',
      { updates: [], failed: [SODIUM_500, IRIS_DOWN] },
      'Could not check 2 mods: Sodium (HTTP 500); Iris (Modrinth API request failed: error sending request)',
      [],
    ],
    ['a command failure', new Error('Not authenticated'), 'Not authenticated', []],
  ])('a check where %s shows why, the updates it found and never the all-clear', async (_name, second, text, marked) => {
    let checks = 0;
    await open('/servers/mc/mods', {
      list_mods: [mod('a', { name: 'A' }), mod('b', { name: 'Sodium' }), mod('c', { name: 'Iris' })],
      check_mod_updates: () => {
        if (checks++ === 0) return { updates: [], failed: [] };
        if (second instanceof Error) throw second;
        return second;
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Check Updates' }));
    await act(settle);
    expect(screen.getByText('All mods are up to date.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Check Updates' }));
    await act(settle);
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect(['A', 'Sodium', 'Iris'].filter((n) => within(rowOf(n)).queryByText('UPDATE'))).toEqual(marked);
    expect(screen.queryByText('All mods are up to date.')).toBeNull();
  });

  it('no all-clear while an enabled Modrinth mod without a version went unchecked', async () => {
    await open('/servers/mc/mods', {
      list_mods: [mod('a'), mod('b', { version: null }), mod('off', { version: null, enabled: false })],
      check_mod_updates: { updates: [], failed: [] },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Check Updates' }));
    await act(settle);
    expect(screen.queryByText('All mods are up to date.')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('the version cell carries its whole text as its title; "-" has none', async () => {
    await open('/servers/mc/mods', { list_mods: [mod('a', { name: 'A', version: '0.92.2+1.20.1' }), mod('b', { name: 'B', version: null })] });
    const version = (name: string) => within(rowOf(name)).getAllByRole('cell')[3];
    expect([version('A').textContent, version('A').getAttribute('title')]).toEqual(['0.92.2+1.20.1', '0.92.2+1.20.1']);
    expect([version('B').textContent, version('B').getAttribute('title')]).toEqual(['-', null]);
  });

  const placed = (id: string, folder: string) => ({ id, fileName: `${id}.jar`, folder });
  const DOWN = 'Modrinth API request failed: error sending request';
  it.each([
    ['writes nothing', { installed: [], failed: [] }, 'No downloadable mods (only Modrinth mods can be auto-installed)', null],
    ['fails', new Error('Permission denied: mods.download'), 'Permission denied: mods.download', null],
    [
      'installs three and fails one',
      { installed: [placed('core', '/srv/mc/mods'), placed('b', '/home/u/.minecraft/mods'), placed('c', '/home/u/.minecraft/mods')], failed: [{ id: 'd', error: DOWN }] },
      `Installed 3 mods, 1 failed: Dee (${DOWN}). Client mods went to /home/u/.minecraft/mods.`,
      null,
    ],
    ['fails every one', { installed: [], failed: [{ id: 'b', error: DOWN }, { id: 'c', error: 'HTTP 500' }] }, `Installed 0 mods, 2 failed: Bee (${DOWN}); Cee (HTTP 500).`, null],
    ['installs one server mod', { installed: [placed('core', '/srv/mc/mods')], failed: [] }, null, 'Installed 1 mod.'],
  ])('an install that %s says what it did', async (_name, answer, alert, status) => {
    const list = [req('core', 'modrinth'), mod('b', { name: 'Bee' }), mod('c', { name: 'Cee' }), mod('d', { name: 'Dee' })];
    const fake = await open('/servers/mc/mods', { list_mods: list, install_server_mods: answer });
    fireEvent.click(screen.getByRole('button', { name: 'Install Mods' }));
    expect(screen.getByRole('button', { name: 'Installing…' })).toBeTruthy();
    await act(settle);
    expect(fake.calls.find((c) => c.name === 'install_server_mods')?.args).toEqual({ serverId: 'mc' });
    expect(screen.queryByRole('alert')?.textContent ?? null).toBe(alert);
    expect(document.querySelector('.kv-banner-success')?.textContent ?? null).toBe(status);
    expect(screen.getByRole('button', { name: 'Install Mods' })).toBeTruthy();
  });

  it('an install reloads the list and keeps the marks of the mods it could not bring up to date', async () => {
    const fake = await open('/servers/mc/mods', {
      list_mods: [mod('a', { name: 'A' }), mod('b', { name: 'B' }), mod('off', { name: 'Off', enabled: false })],
      check_mod_updates: { updates: ['a', 'b', 'off'], failed: [] },
      install_server_mods: { installed: [placed('a', '/m')], failed: [{ id: 'b', error: 'HTTP 500' }] },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Check Updates' }));
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: 'Install Mods' }));
    await act(settle);
    expect(fake.names('cmd').slice(-2)).toEqual(['install_server_mods', 'list_mods']);
    expect(['A', 'B', 'Off'].filter((n) => within(rowOf(n)).queryByText('UPDATE'))).toEqual(['B', 'Off']);
    expect(subtitle()).toBe('Minecraft · 2/3 enabled· 2 updates available');
  });

  it('a download of one of three updates keeps the other two marks and gives no all-clear', async () => {
    await open('/servers/mc/mods', {
      list_mods: [mod('a', { name: 'A' }), mod('b', { name: 'B' }), mod('c', { name: 'C' })],
      check_mod_updates: { updates: ['a', 'b', 'c'], failed: [] },
      download_mod: 'b.jar',
    });
    fireEvent.click(screen.getByRole('button', { name: 'Check Updates' }));
    await act(settle);
    fireEvent.click(within(rowOf('B')).getByTitle('Download from Modrinth'));
    await act(settle);
    expect(['A', 'B', 'C'].filter((n) => within(rowOf(n)).queryByText('UPDATE'))).toEqual(['A', 'C']);
    expect(subtitle()).toBe('Minecraft · 3/3 enabled· 2 updates available');
    expect(screen.queryByText('All mods are up to date.')).toBeNull();
  });

  it('a download reloads the list and drops its own mark; a failed one leaves the list', async () => {
    let lists = 0;
    const fake = await open('/servers/mc/mods', {
      list_mods: () => [mod('a', { name: 'A', version: lists++ === 0 ? '1.0.0' : '2.0.0' })],
      check_mod_updates: { updates: ['a'], failed: [] },
      download_mod: 'a-2.0.0.jar',
    });
    fireEvent.click(screen.getByRole('button', { name: 'Check Updates' }));
    await act(settle);
    expect(within(rowOf('A')).getByText('UPDATE')).toBeTruthy();
    fireEvent.click(within(rowOf('A')).getByTitle('Download from Modrinth'));
    await act(settle);
    expect(fake.names('cmd').slice(-2)).toEqual(['download_mod', 'list_mods']);
    expect(fake.calls.at(-2)?.args).toEqual({ serverId: 'mc', modId: 'a' });
    expect(within(rowOf('A')).queryByText('UPDATE')).toBeNull();
    expect(within(rowOf('A')).getByText('2.0.0')).toBeTruthy();
    expect(screen.getByText('All mods are up to date.')).toBeTruthy();

    fake.answers.download_mod = new Error('Modrinth API request failed: error sending request');
    fireEvent.click(within(rowOf('A')).getByTitle('Download from Modrinth'));
    await act(settle);
    expect(screen.getByRole('alert').textContent).toBe('Modrinth API request failed: error sending request');
    expect(within(rowOf('A')).getByText('2.0.0')).toBeTruthy();
  });

  it('"Go to Server" opens the selected server', async () => {
    await open('/servers/mc/mods', { list_mods: [] });
    fireEvent.click(screen.getByRole('button', { name: 'Go to Server' }));
    expect(location()).toEqual({ path: '/servers/mc', nav: 'PUSH' });
  });
});

describe('answers for a server no longer selected', () => {
  it('a late list is dropped; the new server shows its own', async () => {
    const forMc = later<ModItem[]>();
    const fake = await open('/servers/mc/mods', {
      list_mods: (args: Record<string, unknown> | undefined) => (args?.serverId === 'mc' ? forMc.promise : [mod('ark-mod', { name: 'Ark Mod' })]),
    });
    fireEvent.change(screen.getByRole('combobox', { name: 'Filter mods' }), { target: { value: 'ark' } });
    await act(settle);
    await act(async () => forMc.resolve([mod('mc-mod', { name: 'Mc Mod' })]));
    expect(fake.calls.map((c) => c.args)).toEqual([{ serverId: 'mc' }, { serverId: 'ark' }]);
    expect(screen.getByRole('row', { name: 'Ark Mod' })).toBeTruthy();
    expect(screen.queryByRole('row', { name: 'Mc Mod' })).toBeNull();
    expect(subtitle()).toBe('ARK · 1/1 enabled');
  });

  it('a late check is dropped; the new server shows no marks and no all-clear', async () => {
    const check = later<unknown>();
    const arkList = later<ModItem[]>();
    await open('/servers/mc/mods', {
      list_mods: (args: Record<string, unknown> | undefined) => (args?.serverId === 'mc' ? [mod('same', { name: 'Same' })] : arkList.promise),
      check_mod_updates: () => check.promise,
    });
    fireEvent.click(screen.getByRole('button', { name: 'Check Updates' }));
    fireEvent.change(screen.getByRole('combobox', { name: 'Filter mods' }), { target: { value: 'ark' } });
    await act(async () => arkList.resolve([mod('same', { name: 'Same' })]));
    await act(async () => check.resolve({ updates: ['same'], failed: [] }));
    expect(within(rowOf('Same')).queryByText('UPDATE')).toBeNull();
    expect(screen.queryByText('All mods are up to date.')).toBeNull();
    expect(screen.getByRole('button', { name: 'Check Updates' })).toBeTruthy();
  });

  it('a failed load after a change shows no rows of the server before', async () => {
    await open('/servers/mc/mods', {
      list_mods: (args: Record<string, unknown> | undefined) => {
        if (args?.serverId === 'mc') return [mod('mc-mod', { name: 'Mc Mod' })];
        throw new Error('Not authenticated');
      },
    });
    expect(screen.getByRole('row', { name: 'Mc Mod' })).toBeTruthy();
    fireEvent.change(screen.getByRole('combobox', { name: 'Filter mods' }), { target: { value: 'ark' } });
    await act(settle);
    expect(screen.getByRole('alert').textContent).toBe('Not authenticated');
    expect(screen.queryByRole('row', { name: 'Mc Mod' })).toBeNull();
    expect(bodyText()).toContain('No mods configured');
  });
});

function req(id: string, source: string) {
  return mod(id, { mandatory: true, source });
}
