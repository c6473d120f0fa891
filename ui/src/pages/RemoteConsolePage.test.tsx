import { act, fireEvent, screen } from '@testing-library/react';
import { Route, Routes } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';

import { setTransport } from '../shell';
import { useServerStore } from '../stores/serverStore';
import { freshPage, later, server, settle } from '../testing/fixtures';
import { renderAt } from '../testing/renderApp';
import { RemoteConsolePage } from './RemoteConsolePage';

afterEach(() => setTransport(null));

const page = (
  <Routes>
    <Route path="/console" element={<RemoteConsolePage />} />
    <Route path="/servers/:id/console" element={<RemoteConsolePage />} />
  </Routes>
);

async function open(path: string, answers: Record<string, unknown>) {
  const fake = freshPage(answers);
  useServerStore.setState({
    servers: [server('mc', { displayName: 'Survival', game: 'Minecraft' }), server('ark', { displayName: 'Island', game: 'ARK' })],
  });
  renderAt(path, page);
  await act(settle);
  return fake;
}

const input = () => screen.getByRole('textbox', { name: 'Enter RCON command' }) as HTMLInputElement;
const transcript = () => screen.getByTestId('rcon-transcript');
const logView = () => screen.getByTestId('log-view');
const rconCalls = (fake: Awaited<ReturnType<typeof open>>) => fake.calls.filter((c) => c.name === 'send_rcon_command');

async function type(text: string, key = 'Enter') {
  fireEvent.change(input(), { target: { value: text } });
  fireEvent.keyDown(input(), { key });
  await act(settle);
}

describe('remote console: RCON', () => {
  it('takes the route server; the select lists servers by name', async () => {
    await open('/servers/mc/console', {});
    expect(screen.getByText('Survival · Minecraft')).toBeTruthy();
    const select = screen.getByRole('combobox', { name: 'Select server' }) as HTMLSelectElement;
    expect([select.value, Array.from(select.options).map((o) => o.textContent)]).toEqual(['mc', ['Island', 'Survival']]);
    expect(transcript().textContent).toBe('Enter a command to execute via RCON. Use ↑↓ to navigate history.');
    expect(document.activeElement).toBe(input());
  });

  it('"/console" takes the first server of the list', async () => {
    await open('/console', {});
    expect(screen.getByText('Survival · Minecraft')).toBeTruthy();
  });

  const SERVERS = [server('mc', { displayName: 'Survival', game: 'Minecraft' }), server('ark', { displayName: 'Island', game: 'ARK' })];
  it.each([
    ['"/console"', '/console', 'mc', 'Survival · Minecraft'],
    ['an address naming a server', '/servers/ark/console', 'ark', 'Island · ARK'],
  ])('%s opened before the list arrived takes its server once it is there', async (_name, path, id, subtitle) => {
    const fake = freshPage({ send_rcon_command: 'ok' });
    renderAt(path, page);
    await act(settle);
    act(() => useServerStore.setState({ servers: SERVERS }));
    await act(settle);
    expect(screen.getByText(subtitle)).toBeTruthy();
    expect((screen.getByRole('combobox', { name: 'Select server' }) as HTMLSelectElement).value).toBe(id);
    await type('list');
    expect(rconCalls(fake).map((c) => c.args)).toEqual([{ serverId: id, command: 'list' }]);
  });

  it('a server chosen before a new list arrives stays chosen', async () => {
    await open('/console', {});
    fireEvent.change(screen.getByRole('combobox', { name: 'Select server' }), { target: { value: 'ark' } });
    act(() => useServerStore.setState({ servers: [...SERVERS] }));
    await act(settle);
    expect(screen.getByText('Island · ARK')).toBeTruthy();
  });

  it('with no server it says so and refuses Send with a message', async () => {
    const fake = freshPage({});
    renderAt('/console', page);
    await act(settle);
    expect(screen.getByText('No server selected')).toBeTruthy();
    const select = screen.getByRole('combobox', { name: 'Select server' }) as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => o.textContent)).toEqual(['No servers']);
    await type('list');
    expect(screen.getByRole('alert').textContent).toBe('No server selected: choose one above to send commands to.');
    expect(rconCalls(fake)).toEqual([]);
    expect(input().value).toBe('list');
    act(() => useServerStore.setState({ servers: SERVERS }));
    await act(settle);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('sends trimmed commands: a reply, an empty reply and a failure in red; blanks send nothing', async () => {
    const replies: Record<string, unknown> = { list: 'There are 0 players', save: '', bad: new Error('Connection timeout') };
    const fake = await open('/servers/mc/console', {
      send_rcon_command: (args: Record<string, unknown> | undefined) => {
        const reply = replies[String(args?.command)];
        if (reply instanceof Error) throw reply;
        return reply;
      },
    });
    await type('   ');
    expect(rconCalls(fake)).toEqual([]);
    await type('  list ');
    await type('save');
    fireEvent.change(input(), { target: { value: 'bad' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    await act(settle);
    expect(rconCalls(fake).map((c) => c.args)).toEqual([
      { serverId: 'mc', command: 'list' },
      { serverId: 'mc', command: 'save' },
      { serverId: 'mc', command: 'bad' },
    ]);
    const entries = Array.from(transcript().querySelectorAll('.console-entry'));
    expect(entries.map((e) => e.textContent)).toEqual(['❯ listThere are 0 players', '❯ save(no output)', '❯ badConnection timeout']);
    expect(entries.map((e) => e.querySelector('.console-response')!.classList.contains('error'))).toEqual([false, false, true]);
    expect(input().value).toBe('');

    fireEvent.click(screen.getByTitle('Clear'));
    expect(transcript().querySelectorAll('.console-entry').length).toBe(0);
    await type('', 'ArrowUp');
    expect(input().value).toBe('bad');
  });

  it('one command at a time: the input is disabled and Enter ignored while sending', async () => {
    const reply = later<string>();
    const fake = await open('/servers/mc/console', { send_rcon_command: () => reply.promise });
    await type('status');
    expect([input().disabled, input().placeholder]).toEqual([true, 'Sending…']);
    expect((screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(input(), { key: 'Enter' });
    await act(async () => reply.resolve('ok'));
    expect(rconCalls(fake).length).toBe(1);
    expect([input().disabled, document.activeElement]).toEqual([false, input()]);
  });

  it('arrows walk the history; typing keeps the index', async () => {
    await open('/servers/mc/console', { send_rcon_command: 'ok' });
    for (const cmd of ['one', 'two', 'three']) await type(cmd);
    const keys = ['ArrowUp', 'ArrowUp', 'ArrowUp', 'ArrowUp', 'ArrowDown'];
    const seen = [];
    for (const key of keys) {
      fireEvent.keyDown(input(), { key });
      seen.push(input().value);
    }
    expect(seen).toEqual(['three', 'two', 'one', 'one', 'two']);
    fireEvent.change(input(), { target: { value: 'edited' } });
    fireEvent.keyDown(input(), { key: 'ArrowDown' });
    expect(input().value).toBe('three');
    fireEvent.keyDown(input(), { key: 'ArrowDown' });
    expect(input().value).toBe('');
  });
});

describe('remote console: Logs', () => {
  const STORED = [
    { timestamp: 1_700_000_020, level: 'WARN', message: 'later' },
    { timestamp: 1_700_000_010, level: 'INFO', message: 'first' },
    { timestamp: 1_700_000_010, level: 'DEBUG', message: 'second' },
  ];

  it('loads the newest 300 stored lines oldest first, then follows live lines', async () => {
    const fake = await open('/servers/mc/console', { get_server_logs: STORED });
    fireEvent.click(screen.getByRole('button', { name: 'Logs' }));
    await act(settle);
    expect(fake.calls.find((c) => c.name === 'get_server_logs')!.args).toEqual({ serverId: 'mc', limit: 300 });
    const messages = () => Array.from(logView().querySelectorAll('.log-msg')).map((e) => e.textContent);
    expect(messages()).toEqual(['first', 'second', 'later']);
    expect(Array.from(logView().querySelectorAll('.log-level')).map((e) => e.textContent)).toEqual(['INFO', 'DEBU', 'WARN']);
    expect(fake.calls.some((c) => c.name === 'event.listen' && (c.args as { event: string }).event === 'server-log-mc')).toBe(true);
    act(() => fake.emit('server-log-mc', 'Player joined FATAL'));
    act(() => fake.emit('server-log-ark', 'not this server'));
    expect(messages().at(-1)).toBe('Player joined FATAL');
    expect(logView().querySelectorAll('.log-line').length).toBe(4);
    expect(Array.from(logView().querySelectorAll('.log-level')).at(-1)!.textContent).toBe('ERRO');

    fireEvent.click(screen.getByRole('button', { name: 'RCON' }));
    await act(settle);
    expect(fake.names('op')).toContain('event.unlisten');
  });

  it('shows loading, then the empty text; Reload asks again', async () => {
    const answer = later<unknown[]>();
    const fake = await open('/servers/mc/console', { get_server_logs: () => answer.promise });
    fireEvent.click(screen.getByRole('button', { name: 'Logs' }));
    expect(logView().textContent).toBe('Loading logs…');
    expect((screen.getByRole('button', { name: 'Reload' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer.resolve([]));
    expect(logView().textContent).toBe('No logs recorded for this server yet.');
    fireEvent.click(screen.getByRole('button', { name: 'Reload' }));
    expect(fake.calls.filter((c) => c.name === 'get_server_logs').length).toBe(2);
  });

  it("drops a stored-line answer for a server no longer selected", async () => {
    const answers: Record<string, ReturnType<typeof later<unknown[]>>> = { mc: later(), ark: later() };
    await open('/servers/mc/console', {
      get_server_logs: (args: Record<string, unknown> | undefined) => answers[String(args?.serverId)].promise,
    });
    fireEvent.click(screen.getByRole('button', { name: 'Logs' }));
    fireEvent.change(screen.getByRole('combobox', { name: 'Select server' }), { target: { value: 'ark' } });
    await act(async () => answers.ark.resolve([{ timestamp: 1, level: 'INFO', message: 'ark line' }]));
    await act(async () => answers.mc.resolve([{ timestamp: 1, level: 'INFO', message: 'mc line' }]));
    expect(logView().textContent).toContain('ark line');
    expect(logView().textContent).not.toContain('mc line');
  });

  it('a subscription that completes after leaving the tab is ended at once', async () => {
    const listening = later<null>();
    const fake = await open('/servers/mc/console', { get_server_logs: [], 'event.listen': () => listening.promise });
    fireEvent.click(screen.getByRole('button', { name: 'Logs' }));
    fireEvent.click(screen.getByRole('button', { name: 'RCON' }));
    await act(async () => listening.resolve(null));
    expect(fake.calls.filter((c) => c.name === 'event.unlisten').map((c) => c.args)).toEqual([
      { event: 'server-log-mc', id: expect.any(Number) },
    ]);
    act(() => fake.emit('server-log-mc', 'too late'));
    fireEvent.click(screen.getByRole('button', { name: 'Logs' }));
    await act(settle);
    expect(logView().textContent).not.toContain('too late');
  });
});
