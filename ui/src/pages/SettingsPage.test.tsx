import { act, fireEvent, screen, within } from '@testing-library/react';
import { Route, Routes } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';

import { setTransport } from '../shell';
import { useAuthStore } from '../stores/authStore';
import { useServerStore } from '../stores/serverStore';
import { freshPage, later, server, settle, user } from '../testing/fixtures';
import type { Answer } from '../testing/fakeTransport';
import { location, renderAt } from '../testing/renderApp';
import { SettingsPage } from './SettingsPage';

afterEach(() => setTransport(null));

const page = (
  <Routes>
    <Route path="/settings" element={<SettingsPage />} />
    <Route path="*" element={null} />
  </Routes>
);

type Args = Record<string, unknown> | undefined;

const KEYS = ['auto_refresh', 'crash_notifications', 'update_notifications', 'confirm_launch'];
const BLOB = new Error('Invalid column type Blob at index: 0, name: value');

// Answers get_setting from a table of stored values (an Error fails the read).
function stored(values: Record<string, unknown>): Answer {
  return (args: Args) => {
    const value = values[String(args?.key)];
    if (value instanceof Error) throw value;
    return value ?? null;
  };
}

async function open(answers: Record<string, Answer>, role = 'owner', servers = [server('mc', { displayName: 'Survival' }), server('ark', { displayName: 'Ark' })]) {
  const fake = freshPage({ 'app.version': '0.1.6', ...answers });
  useAuthStore.setState({ user: user({ role }), checking: false });
  useServerStore.setState({ servers });
  renderAt('/settings', page);
  await act(settle);
  return fake;
}

const section = (name: string) => screen.getByRole('region', { name });
const switchOf = (label: string) => screen.getByRole('switch', { name: label });
const writes = (fake: Awaited<ReturnType<typeof open>>) =>
  fake.calls.filter((c) => c.name === 'set_setting').map((c) => c.args as { key: string; value: string });
const saveButton = () => screen.getAllByRole('button', { name: /^(Save|Saving…|Saved!)$/ })[0] as HTMLButtonElement;

describe('settings: preferences', () => {
  // The stored value of auto_refresh (the others read "true"): what it shows, what opening writes back,
  // what Save sends, and what Save sends once the switch was flipped.
  it.each([
    ['no row', null, true, ['true'], 'true', 'false'],
    ['"TRUE"', 'TRUE', false, [], 'false', 'true'],
    ['"1"', '1', false, [], 'false', 'true'],
    ['"true"', 'true', true, [], 'true', 'false'],
    ['a failed read', BLOB, true, [], undefined, 'false'],
  ])('%s', async (_name, value, shown, writtenBack, saved, savedAfterFlip) => {
    const fake = await open({ get_setting: stored({ auto_refresh: value, crash_notifications: 'true', update_notifications: 'true', confirm_launch: 'true' }) });
    expect(switchOf('Auto-refresh status').getAttribute('aria-checked')).toBe(String(shown));
    expect(writes(fake).map((w) => w.value)).toEqual(writtenBack);

    const sentBy = async () => {
      const before = writes(fake).length;
      fireEvent.click(saveButton());
      await act(settle);
      return Object.fromEntries(writes(fake).slice(before).map((w) => [w.key, w.value]));
    };
    const first = await sentBy();
    expect(first.auto_refresh).toBe(saved);
    expect([first.crash_notifications, first.update_notifications, first.confirm_launch]).toEqual(['true', 'true', 'true']);
    fireEvent.click(switchOf('Auto-refresh status'));
    expect((await sentBy()).auto_refresh).toBe(savedAfterFlip);
  });

  it('a fresh database: reads one after the other, writes the four defaults back', async () => {
    const fake = await open({ get_setting: null });
    const order = fake.calls.filter((c) => c.name.endsWith('_setting')).map((c) => `${c.name} ${JSON.stringify(c.args)}`);
    expect(order).toEqual(
      KEYS.flatMap((key, i) => [
        `get_setting {"key":"${key}"}`,
        `set_setting {"key":"${key}","value":"${i === 3 ? 'false' : 'true'}"}`,
      ]),
    );
    expect(screen.getAllByRole('switch').map((s) => s.getAttribute('aria-checked'))).toEqual(['true', 'true', 'true', 'false']);
  });

  it('Save waits for the four reads; a failure shows "Save" again, a success "Saving…" then "Saved!"', async () => {
    const read = later<string>();
    const saving = later<null>();
    let failing = true;
    await open({
      get_setting: (args: Args) => (args?.key === 'confirm_launch' ? read.promise : 'true'),
      set_setting: () => (failing ? Promise.reject(new Error('Permission denied: settings.manage')) : saving.promise),
    });
    expect(saveButton().disabled).toBe(true);
    await act(async () => read.resolve('false'));
    expect(saveButton().disabled).toBe(false);
    fireEvent.click(saveButton());
    await act(settle);
    expect([saveButton().textContent, saveButton().disabled]).toEqual([' Save', false]);
    failing = false;
    fireEvent.click(saveButton());
    expect([saveButton().textContent, saveButton().disabled]).toEqual(['Saving…', true]);
    await act(async () => saving.resolve(null));
    expect(saveButton().textContent).toBe(' Saved!');
  });

  it('a member sees Monitoring and About only, and Save still sends all four keys', async () => {
    const fake = await open({ get_setting: 'true' }, 'member');
    expect(screen.getAllByRole('region').map((r) => r.querySelector('h2')!.textContent)).toEqual([
      'Monitoring',
      'About',
    ]);
    fireEvent.click(saveButton());
    await act(settle);
    expect(writes(fake).map((w) => w.key).sort()).toEqual([...KEYS].sort());
  });

  it.each([
    ['admin', ['Monitoring', 'Notifications', 'Safety', 'RCON Credentials', 'Config Profiles', 'About']],
    ['owner', ['Monitoring', 'Notifications', 'Safety', 'RCON Credentials', 'Offline Login', 'Config Profiles', 'About']],
  ])('the sections of an %s', async (role, sections) => {
    await open({ get_setting: 'true' }, role);
    expect(screen.getAllByRole('region').map((r) => r.querySelector('h2')!.textContent)).toEqual(sections);
  });

  it('the close button goes back one step', async () => {
    await open({});
    fireEvent.click(screen.getAllByRole('button', { name: 'Close' })[0]);
    expect(location().nav).toBe('POP');
  });
});

describe('settings: server pickers', () => {
  it('with no servers both read "No servers", open no menu, and RCON Save and Create stay disabled', async () => {
    await open({}, 'owner', []);
    for (const name of ['RCON Credentials', 'Config Profiles']) {
      const picker = within(section(name)).getByRole('button', { name: 'No servers' });
      fireEvent.click(picker);
      expect(within(section(name)).queryByRole('listbox')).toBeNull();
    }
    fireEvent.change(screen.getByRole('textbox', { name: 'New profile name' }), { target: { value: 'Night' } });
    expect((within(section('RCON Credentials')).getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Create' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('servers arriving later: both take the first; a menu in list order, a choice that stays, a press outside closes', async () => {
    const fake = await open({ list_profiles: [] }, 'owner', []);
    act(() => useServerStore.setState({ servers: [server('z', { displayName: 'Zeta' }), server('a', { displayName: 'Alpha' })] }));
    await act(settle);
    const rcon = within(section('RCON Credentials'));
    expect(within(section('Config Profiles')).getByRole('button', { name: 'Zeta' })).toBeTruthy();
    expect(fake.calls.filter((c) => c.name === 'list_profiles').map((c) => c.args)).toEqual([{ serverId: 'z' }]);
    fireEvent.click(rcon.getByRole('button', { name: 'Zeta' }));
    expect(rcon.getAllByRole('option').map((o) => o.textContent)).toEqual(['Zeta', 'Alpha']);
    fireEvent.click(rcon.getByRole('option', { name: 'Alpha' }));
    expect(rcon.queryByRole('listbox')).toBeNull();
    // A list that arrives again in another order keeps the user's choice, and the other picker's.
    act(() => useServerStore.setState({ servers: [server('n', { displayName: 'New' }), server('a', { displayName: 'Alpha' }), server('z', { displayName: 'Zeta' })] }));
    fireEvent.click(rcon.getByRole('button', { name: 'Alpha' }));
    expect(rcon.getByRole('option', { name: 'Alpha' }).className).toContain('selected');
    fireEvent.mouseDown(document.body);
    expect(rcon.queryByRole('listbox')).toBeNull();
    expect(within(section('Config Profiles')).getByRole('button', { name: 'Zeta' })).toBeTruthy();
  });
});

describe('settings: credentials, profiles and about', () => {
  it('RCON: Save sends the field as typed; another server empties it', async () => {
    const fake = await open({ save_rcon_password: null });
    const rcon = within(section('RCON Credentials'));
    const field = rcon.getByLabelText('RCON password') as HTMLInputElement;
    fireEvent.change(field, { target: { value: ' s3cret ' } });
    fireEvent.click(rcon.getByRole('button', { name: 'Save' }));
    await act(settle);
    expect(fake.calls.find((c) => c.name === 'save_rcon_password')!.args).toEqual({ serverId: 'mc', password: ' s3cret ' });
    expect([rcon.getByRole('button', { name: 'Saved!' }), field.value]).toEqual([expect.anything(), ' s3cret ']);
    fireEvent.click(rcon.getByRole('button', { name: 'Survival' }));
    fireEvent.click(rcon.getByRole('option', { name: 'Ark' }));
    expect(field.value).toBe('');
  });

  it('Offline Login: Set needs a name and a password; sends the trimmed name and empties the password', async () => {
    const fake = await open({ set_local_credential: null });
    const login = within(section('Offline Login'));
    const set = () => login.getByRole('button', { name: /Set|Saved!/ }) as HTMLButtonElement;
    const name = login.getByRole('textbox', { name: 'Offline login username' }) as HTMLInputElement;
    const password = login.getByLabelText('Offline login password') as HTMLInputElement;
    fireEvent.change(name, { target: { value: '   ' } });
    fireEvent.change(password, { target: { value: 'pw' } });
    expect(set().disabled).toBe(true);
    fireEvent.change(name, { target: { value: ' ada ' } });
    fireEvent.click(set());
    await act(settle);
    expect(fake.calls.find((c) => c.name === 'set_local_credential')!.args).toEqual({ username: 'ada', password: 'pw' });
    expect([set().textContent, name.value, password.value]).toEqual([' Saved!', ' ada ', '']);
  });

  it('profiles: listed per server; Enter creates once with "{}"; Activate leaves exactly one active', async () => {
    const created = later<unknown>();
    let listed = [
      { id: 'p2', server_id: 'mc', name: 'Night', config_json: '{}', is_active: true, created_at: 2 },
      { id: 'p1', server_id: 'mc', name: 'Day', config_json: '{}', is_active: false, created_at: 1 },
    ];
    const fake = await open({
      list_profiles: () => listed,
      create_profile: () => created.promise,
      activate_profile: null,
    });
    const profiles = within(section('Config Profiles'));
    const rows = () => profiles.getAllByRole('listitem').map((r) => r.textContent);
    expect(rows()).toEqual(['NightACTIVE', 'DayActivate']);
    const field = profiles.getByRole('textbox', { name: 'New profile name' }) as HTMLInputElement;
    fireEvent.keyDown(field, { key: 'Enter' });
    fireEvent.change(field, { target: { value: '  Event ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    fireEvent.keyDown(field, { key: 'Enter' });
    listed = [{ id: 'p3', server_id: 'mc', name: 'Event', config_json: '{}', is_active: false, created_at: 3 }, ...listed];
    await act(async () => created.resolve(listed[0]));
    expect(fake.calls.filter((c) => c.name === 'create_profile').map((c) => c.args)).toEqual([
      { serverId: 'mc', name: 'Event', configJson: '{}' },
    ]);
    expect([field.value, rows()]).toEqual(['', ['EventActivate', 'NightACTIVE', 'DayActivate']]);
    fireEvent.click(within(profiles.getAllByRole('listitem')[2]).getByRole('button', { name: 'Activate' }));
    await act(settle);
    expect(fake.calls.find((c) => c.name === 'activate_profile')!.args).toEqual({ profileId: 'p1' });
    expect(rows()).toEqual(['EventActivate', 'NightActivate', 'DayACTIVE']);
  });

  it('profiles: an empty list, and a list answer for a server no longer chosen is dropped', async () => {
    const answers: Record<string, ReturnType<typeof later<unknown[]>>> = { mc: later(), ark: later() };
    await open({ list_profiles: (args: Args) => answers[String(args?.serverId)].promise });
    const profiles = within(section('Config Profiles'));
    expect(profiles.getByText('Loading…')).toBeTruthy();
    fireEvent.click(profiles.getByRole('button', { name: 'Survival' }));
    fireEvent.click(profiles.getByRole('option', { name: 'Ark' }));
    await act(async () => answers.ark.resolve([]));
    await act(async () => answers.mc.resolve([{ id: 'p1', server_id: 'mc', name: 'Day', config_json: '{}', is_active: true, created_at: 1 }]));
    expect(profiles.getByText('No profiles yet. Create one below.')).toBeTruthy();
  });

  it.each([
    ['the version', '0.1.6', 'v0.1.6'],
    ['a failed version query', new Error('no'), '-'],
  ])('About shows %s; New ticket opens the ticket page', async (_name, version, shown) => {
    const fake = await open({ 'app.version': version, 'opener.open_url': new Error('refused') });
    const about = within(section('About'));
    expect(about.getByText(shown)).toBeTruthy();
    expect(about.getByText('Open a support ticket on cindermoorex.com.')).toBeTruthy();
    fireEvent.click(about.getByRole('button', { name: 'New ticket' }));
    await act(settle);
    expect(fake.calls.find((c) => c.name === 'opener.open_url')!.args).toEqual({ url: 'https://cindermoorex.com/account/tickets/create' });
  });

  it('About opens the problem-report dialog for "/settings" and the privacy dialog', async () => {
    await open({});
    fireEvent.click(screen.getByRole('button', { name: 'Open form' }));
    const report = screen.getByRole('dialog', { name: 'Report a problem' });
    expect(within(report).getByText('/settings')).toBeTruthy();
    fireEvent.click(within(report).getByRole('button', { name: 'Cancel' }));
    fireEvent.click(screen.getByRole('button', { name: 'Read' }));
    expect(screen.getByRole('dialog', { name: 'Privacy' })).toBeTruthy();
  });
});
