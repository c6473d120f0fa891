// The settings screen against the real back end: write-back of a fresh database, Save, a member's view, a
// setting the database cannot read as text, profiles, and a problem report to a loopback panel.
import { catalogueServer, expectEqual, openProblemReport, panel, pickServer, waitFor } from '../harness.mjs';

export const title = 'settings';

const KEYS = "('auto_refresh', 'crash_notifications', 'update_notifications', 'confirm_launch')";
const stored = (w) => w.sql(`SELECT key || '=' || typeof(value) || ':' || hex(value) FROM app_settings WHERE key IN ${KEYS} ORDER BY key`);
const texts = (w) => w.sql(`SELECT key || '=' || value FROM app_settings WHERE key IN ${KEYS} ORDER BY key`);

// The header's Save (the RCON section has a Save of its own).
const headerSave = (page) => page.locator('.settings-header').getByRole('button', { name: /^(Save|Saving…|Saved!)$/ });
const sectionNames = (page) => page.locator('section.settings-section h2').allTextContents();

export default function (t) {
  t.check('a fresh database gets the defaults written back; Save stores a flipped switch', async ({ world }) => {
    const w = await world();
    w.seedSession();
    await w.open('/settings');
    await waitFor(() => texts(w).split('\n').length === 4, 'four stored keys');
    expectEqual(texts(w).split('\n'), ['auto_refresh=true', 'confirm_launch=false', 'crash_notifications=true', 'update_notifications=true'], 'written back');
    const confirm = w.page.getByRole('switch', { name: 'Confirm before launch' });
    expectEqual(await confirm.getAttribute('aria-checked'), 'false', 'confirm switch');
    await confirm.click();
    await w.page.getByRole('switch', { name: 'Crash alerts' }).click();
    await headerSave(w.page).click();
    await headerSave(w.page).filter({ hasText: 'Saved!' }).waitFor();
    expectEqual(texts(w).split('\n'), ['auto_refresh=true', 'confirm_launch=true', 'crash_notifications=false', 'update_notifications=true'], 'saved');
    expectEqual(await sectionNames(w.page), ['Monitoring', 'Notifications', 'Safety', 'RCON Credentials', 'Offline Login', 'Config Profiles', 'About'], 'owner sections');
  });

  t.check('a member sees Monitoring and About only; the refused writes change nothing', async ({ world }) => {
    const w = await world();
    w.seedSession({ role: 'member' });
    await w.open('/settings');
    await w.page.getByRole('region', { name: 'About' }).waitFor();
    expectEqual(await sectionNames(w.page), ['Monitoring', 'About'], 'member sections');
    const save = headerSave(w.page);
    await waitFor(() => save.isEnabled(), 'Save enabled once the reads settled');
    await save.click();
    await waitFor(async () => (await save.textContent()).trim() === 'Save' && (await save.isEnabled()), 'Save back to idle');
    expectEqual(w.sql(`SELECT COUNT(*) FROM app_settings WHERE key IN ${KEYS}`), '0', 'stored settings');
  });

  t.check('a setting stored as a blob is left untouched by opening and by Save', async ({ world }) => {
    const w = await world();
    w.seedSession();
    w.sql("INSERT INTO app_settings (key, value) VALUES ('crash_notifications', X'66616C7365')");
    await w.open('/settings');
    const save = headerSave(w.page);
    await waitFor(() => save.isEnabled(), 'Save enabled once the reads settled');
    await save.click();
    await headerSave(w.page).filter({ hasText: 'Saved!' }).waitFor();
    expectEqual(
      stored(w).split('\n'),
      ['auto_refresh=text:74727565', 'confirm_launch=text:66616C7365', 'crash_notifications=blob:66616C7365', 'update_notifications=text:74727565'],
      'stored values',
    );
  });

  t.check('profiles: create by Enter, list newest first, activate one', async ({ world }) => {
    const w = await world({ servers: [catalogueServer('prof-a', 'Alpha', '/bin/true'), catalogueServer('prof-b', 'Bravo', '/bin/true')] });
    w.seedSession({ role: 'admin' });
    await w.open('/settings');
    const profiles = w.page.getByRole('region', { name: 'Config Profiles' });
    await pickServer(profiles, 'Alpha');
    await profiles.getByText('No profiles yet. Create one below.').waitFor();
    const field = profiles.getByRole('textbox', { name: 'New profile name' });
    for (const name of ['Day', 'Night']) {
      await field.fill(name);
      await field.press('Enter');
      await profiles.getByRole('listitem').filter({ hasText: name }).waitFor();
      await w.page.waitForTimeout(1100); // created_at is in whole seconds
    }
    const rows = () => profiles.getByRole('listitem').allTextContents();
    expectEqual(await rows(), ['NightActivate', 'DayActivate'], 'rows');
    await profiles.getByRole('listitem').filter({ hasText: 'Day' }).getByRole('button', { name: 'Activate' }).click();
    await waitFor(async () => (await rows())[1] === 'DayACTIVE', 'Day active');
    expectEqual(w.sql("SELECT name || ':' || is_active || ':' || config_json FROM config_profiles ORDER BY name").split('\n'), ['Day:1:{}', 'Night:0:{}'], 'stored profiles');

    await profiles.getByRole('button', { name: 'Alpha' }).click();
    await profiles.getByRole('option', { name: 'Bravo' }).click();
    await profiles.getByText('No profiles yet. Create one below.').waitFor();
  });

  t.check('a problem report reaches the panel with the session token and shows its reference', async ({ world }) => {
    const fake = await panel({ id: 42 });
    try {
      const { w, dialog } = await openProblemReport(world, fake.url);
      await dialog.getByPlaceholder('Short summary of what went wrong').fill('  Console froze ');
      await dialog.getByPlaceholder('Steps to reproduce').fill('Opened the console and typed list, nothing came back.');
      await dialog.getByRole('combobox').selectOption('high');
      await dialog.getByRole('button', { name: 'Send report' }).click();
      await dialog.getByText('Report submitted. Thanks. Reference: 42.').waitFor();
      await dialog.waitFor({ state: 'detached', timeout: 5000 });

      const report = fake.requests.find((r) => r.path === '/api/launcher/bug-report');
      expectEqual(report.headers.authorization, 'Bearer panel-token-1', 'authorization');
      const version = await w.shell('app.version');
      expectEqual(
        JSON.parse(report.body),
        {
          app_version: version.value,
          client: 'quilm',
          description: 'Opened the console and typed list, nothing came back.',
          os: 'linux',
          page_url: '/settings',
          severity: 'high',
          title: 'Console froze',
        },
        'report body',
      );
    } finally {
      await fake.close();
    }
  });
}
