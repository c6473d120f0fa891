import { afterEach, describe, expect, it, vi } from 'vitest';

import { setTransport } from '../shell';
import { freshPage, later, server, status } from '../testing/fixtures';
import type { ServerStore } from './serverStore';
import { useServerStore } from './serverStore';

afterEach(() => setTransport(null));

const stateOf = (id: string) => useServerStore.getState().servers.find((s) => s.id === id)?.state;

describe('server actions', () => {
  type Action = keyof Pick<ServerStore, 'launchServer' | 'stopServer' | 'restartServer' | 'installRepairServer' | 'applyUpdate'>;
  it.each<[Action, string, Record<string, string>, string, boolean, string]>([
    ['launchServer', 'launch_server', { id: 'mc' }, 'starting', true, 'starting'],
    ['launchServer', 'launch_server', { id: 'mc' }, 'starting', false, 'offline'],
    ['stopServer', 'stop_server', { id: 'mc' }, 'stopping', true, 'stopping'],
    ['stopServer', 'stop_server', { id: 'mc' }, 'stopping', false, 'online'],
    ['restartServer', 'restart_server', { id: 'mc' }, 'stopping', false, 'offline'],
    ['installRepairServer', 'apply_server_update', { serverId: 'mc' }, 'starting', false, 'offline'],
    ['applyUpdate', 'apply_server_update', { serverId: 'mc' }, 'starting', false, 'offline'],
  ])('%s calls %s, shows %s first; ok=%s leaves %s', async (action, command, args, optimistic, ok, final) => {
    let during: string | undefined;
    const fake = freshPage({
      [command]: () => {
        during = stateOf('mc');
        if (!ok) throw new Error(`${command} failed`);
        return null;
      },
    });
    useServerStore.setState({ servers: [server('mc', { state: 'online' }), server('other')] });
    await expect(useServerStore.getState()[action]('mc')).resolves.toBeUndefined();
    expect(fake.calls[0]).toEqual({ kind: 'cmd', name: command, args });
    expect(during).toBe(optimistic);
    expect(stateOf('mc')).toBe(final);
    expect(stateOf('other')).toBe('offline');
    expect(useServerStore.getState().error).toBe(ok ? null : `${command} failed`);
  });

  it.each<[Action, string, unknown, string]>([
    ['launchServer', 'launch_server', { id: 'mc', state: 'online' }, 'online'],
    ['stopServer', 'stop_server', { id: 'mc', state: 'offline' }, 'offline'],
    ['restartServer', 'restart_server', { id: 'mc', state: 'starting' }, 'starting'],
    ['stopServer', 'stop_server', new Error('Not authenticated'), 'stopping'],
  ])('%s asks get_server_status once %s answered and shows its state', async (action, command, answer, final) => {
    const fake = freshPage({ get_server_status: answer });
    useServerStore.setState({ servers: [server('mc', { state: 'crashed', updateAvailable: true }), server('other')] });
    await useServerStore.getState()[action]('mc');
    expect(fake.calls).toEqual([
      { kind: 'cmd', name: command, args: { id: 'mc' } },
      { kind: 'cmd', name: 'get_server_status', args: { id: 'mc' } },
    ]);
    expect(stateOf('mc')).toBe(final);
    // Only the state: the answer's other fields (an update flag it never knows) leave the entry alone.
    expect(useServerStore.getState().servers[0].updateAvailable).toBe(true);
    expect(useServerStore.getState().statuses).toEqual({});
    expect(useServerStore.getState().error).toBeNull();
  });

  it('a refused stop shows the state from before it, with the refusal', async () => {
    const refusal = "'ssh-srv' runs on host.example: the launcher starts remote servers but cannot stop them";
    const fake = freshPage({ stop_server: new Error(refusal) });
    useServerStore.setState({ servers: [server('ssh-srv', { state: 'online' })] });
    await useServerStore.getState().stopServer('ssh-srv');
    expect(fake.names('cmd')).toEqual(['stop_server']);
    expect(stateOf('ssh-srv')).toBe('online');
    expect(useServerStore.getState().actionErrors).toEqual({ 'ssh-srv': refusal });
  });

  it('a failed action asks for no status', async () => {
    const fake = freshPage({ launch_server: new Error('Server is already running') });
    useServerStore.setState({ servers: [server('mc')] });
    await useServerStore.getState().launchServer('mc');
    expect(fake.names('cmd')).toEqual(['launch_server']);
  });

  it('an applied update fetches the list again', async () => {
    const fake = freshPage({ list_servers: [server('mc', { updateAvailable: false })] });
    useServerStore.setState({ servers: [server('mc', { updateAvailable: true })] });
    await useServerStore.getState().applyUpdate('mc');
    expect(fake.names('cmd')).toEqual(['apply_server_update', 'list_servers']);
    expect(useServerStore.getState().servers[0].updateAvailable).toBe(false);
  });
});

describe('what an action leaves for the server page', () => {
  it('a failure is kept per server until that server\'s next success or a dismissal', async () => {
    const fake = freshPage({ launch_server: new Error('No install path configured for mc'), stop_server: new Error('Permission denied') });
    useServerStore.setState({ servers: [server('mc'), server('ark', { state: 'online' })] });
    const { launchServer, stopServer, dismissActionError } = useServerStore.getState();
    await launchServer('mc');
    await stopServer('ark');
    expect(useServerStore.getState().actionErrors).toEqual({ mc: 'No install path configured for mc', ark: 'Permission denied' });
    fake.answers.launch_server = null;
    await launchServer('mc');
    expect(useServerStore.getState().actionErrors).toEqual({ ark: 'Permission denied' });
    dismissActionError('ark');
    expect(useServerStore.getState().actionErrors).toEqual({});
    // a dismissal of nothing changes nothing
    const before = useServerStore.getState().actionErrors;
    dismissActionError('ark');
    expect(useServerStore.getState().actionErrors).toBe(before);
  });

  it.each([
    ['installRepairServer', 'install', true],
    ['installRepairServer', 'install', false],
    ['applyUpdate', 'update', false],
  ] as const)('%s is a running %s job until it ends (ok=%s)', async (action, kind, ok) => {
    let during: unknown;
    freshPage({
      apply_server_update: () => {
        during = useServerStore.getState().jobs.mc;
        if (!ok) throw new Error('SteamCMD app_update failed: ');
        return null;
      },
      list_servers: [server('mc')],
    });
    useServerStore.setState({ servers: [server('mc')] });
    const start = Date.now();
    await useServerStore.getState()[action]('mc');
    expect(during).toMatchObject({ kind });
    expect((during as { startedAt: number }).startedAt).toBeGreaterThanOrEqual(start);
    expect(useServerStore.getState().jobs).toEqual({});
    expect(useServerStore.getState().actionErrors).toEqual(ok ? {} : { mc: 'SteamCMD app_update failed: ' });
  });
});

describe('the last line of a running job', () => {
  it('is kept per server while its job runs and goes with the job', async () => {
    const install = later<null>();
    const update = later<null>();
    freshPage({
      apply_server_update: (args: Record<string, unknown> | undefined) => (args?.serverId === 'mc' ? install.promise : update.promise),
      list_servers: [server('mc'), server('ark')],
    });
    useServerStore.setState({ servers: [server('mc'), server('ark'), server('idle')] });
    const { installRepairServer, applyUpdate, noteJobOutput } = useServerStore.getState();
    const lines = () => Object.fromEntries(Object.entries(useServerStore.getState().jobs).map(([id, job]) => [id, job.lastLine]));
    const installing = installRepairServer('mc');
    const updating = applyUpdate('ark');
    expect(lines()).toEqual({ mc: undefined, ark: undefined });

    noteJobOutput('mc', 'Logging in user anonymous to Steam Public...OK');
    noteJobOutput('ark', ' Update state (0x61) downloading, progress: 10.00');
    noteJobOutput('mc', ' Update state (0x5) verifying install, progress: 3.20');
    // no job runs for it; an empty line or a payload of the wrong shape changes nothing
    const before = useServerStore.getState();
    noteJobOutput('idle', 'stray');
    noteJobOutput('mc', '');
    noteJobOutput('mc', 42 as unknown as string);
    noteJobOutput(undefined as unknown as string, 'no id');
    expect(useServerStore.getState()).toBe(before);
    expect(lines()).toEqual({
      mc: ' Update state (0x5) verifying install, progress: 3.20',
      ark: ' Update state (0x61) downloading, progress: 10.00',
    });

    install.resolve(null);
    await installing;
    expect(lines()).toEqual({ ark: ' Update state (0x61) downloading, progress: 10.00' });
    // a line that arrives after its job has ended is dropped
    noteJobOutput('mc', 'Success! App fully installed.');
    update.reject(new Error('SteamCMD update failed for ark: ERROR!'));
    await updating;
    expect(useServerStore.getState().jobs).toEqual({});
  });
});

describe('fetchServers and syncFromVelmora', () => {
  it('fetch clears the error and sets loading while it runs', async () => {
    let during: unknown;
    freshPage({
      list_servers: () => {
        during = { loading: useServerStore.getState().loading, error: useServerStore.getState().error };
        return [server('a'), server('b')];
      },
    });
    useServerStore.setState({ error: 'old' });
    await useServerStore.getState().fetchServers();
    expect(during).toEqual({ loading: true, error: null });
    const { servers, loading, error } = useServerStore.getState();
    expect([servers.map((s) => s.id), loading, error]).toEqual([['a', 'b'], false, null]);
  });

  it('a failed fetch keeps the list and the text', async () => {
    freshPage({ list_servers: new Error('Not authenticated') });
    useServerStore.setState({ servers: [server('kept')] });
    await useServerStore.getState().fetchServers();
    const { servers, loading, error } = useServerStore.getState();
    expect([servers.map((s) => s.id), loading, error]).toEqual([['kept'], false, 'Not authenticated']);
  });

  it('sync stores the list it fetched; a failure only reaches the console', async () => {
    const fake = freshPage({ list_servers: [server('synced')] });
    await useServerStore.getState().syncFromVelmora();
    expect(fake.names('cmd')).toEqual(['sync_servers', 'list_servers']);
    expect(useServerStore.getState().servers.map((s) => s.id)).toEqual(['synced']);

    const console = vi.spyOn(globalThis.console, 'error').mockImplementation(() => {});
    freshPage({ sync_servers: new Error('VelmoraCP unreachable: error sending request') });
    useServerStore.setState({ servers: [server('kept')] });
    await useServerStore.getState().syncFromVelmora();
    expect(console).toHaveBeenCalledWith('VelmoraCP sync failed:', 'VelmoraCP unreachable: error sending request');
    expect(useServerStore.getState()).toMatchObject({ servers: [server('kept')], error: null, loading: false });
    console.mockRestore();
  });
});

describe('updateStatus', () => {
  it.each([
    ['state always', { state: 'crashed' }, { state: 'crashed', accentColor: '#111111', updateAvailable: true }],
    ['a non-empty accent', { accentColor: '#ff0000' }, { state: 'online', accentColor: '#ff0000', updateAvailable: true }],
    ['no empty accent', { accentColor: '' }, { state: 'online', accentColor: '#111111', updateAvailable: true }],
    ['no null accent', { accentColor: null }, { state: 'online', accentColor: '#111111', updateAvailable: true }],
    ['a false flag', { updateAvailable: false }, { state: 'online', accentColor: '#111111', updateAvailable: false }],
    ['no absent flag', { updateAvailable: undefined }, { state: 'online', accentColor: '#111111', updateAvailable: true }],
  ] as const)('merges %s', (_name, change, expected) => {
    freshPage();
    const before = server('mc', { state: 'offline', accentColor: '#111111', updateAvailable: true });
    const other = server('other');
    useServerStore.setState({ servers: [before, other] });
    const payload = status('mc', { state: 'online', updateAvailable: undefined, ...change });
    useServerStore.getState().updateStatus('mc', payload);
    const { servers, statuses } = useServerStore.getState();
    expect(servers[0]).toMatchObject(expected);
    expect(statuses.mc).toBe(payload);
    expect(servers[1]).toBe(other);
    expect(before.state).toBe('offline');
  });

  it('a status for an unknown server is kept without touching the list', () => {
    freshPage();
    const list = [server('mc')];
    useServerStore.setState({ servers: list });
    useServerStore.getState().updateStatus('ghost', status('ghost'));
    expect(useServerStore.getState().servers).toBe(list);
    expect(Object.keys(useServerStore.getState().statuses)).toEqual(['ghost']);
  });
});
