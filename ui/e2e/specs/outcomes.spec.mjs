// What the pages show after they act, and how they hold up in a narrow window: the settings pickers of a
// reloaded screen, the run buttons following the process without waiting for a monitor tick, and at
// 1400 and 1000 pixels the title bar's logo, the mod Version column, a long console command and a problem
// report while it is sent.
import { buttonReads, catalogueServer, expectEqual, mainButton, openProblemReport, panel, waitFor } from '../harness.mjs';

export const title = 'outcomes';

const VIEWPORTS = [
  { width: 1400, height: 900 },
  { width: 1000, height: 700 },
];

// The time until the main button reads `label`, in milliseconds.
async function msUntilButton(page, label, timeout = 9000) {
  const start = Date.now();
  await buttonReads(page, label, timeout, 50);
  return Date.now() - start;
}

// A panel that answers a problem report only once released.
async function slowReportPanel() {
  let release;
  const released = new Promise((ok) => (release = ok));
  return { ...(await panel({ id: 7 }, released)), release };
}

export default function (t) {
  t.check('settings opened by its address choose the first server in both pickers once the list arrives', async ({ world }) => {
    const w = await world({ servers: [catalogueServer('alpha', 'Alpha', '/bin/true'), catalogueServer('bravo', 'Bravo', '/bin/true')] });
    w.seedSession();
    const first = (await w.ipc('list_servers'))[0].displayName;
    await w.open('/settings');
    for (const name of ['RCON Credentials', 'Config Profiles']) {
      const picker = w.page.getByRole('region', { name }).locator('.kv-picker-btn');
      await waitFor(async () => (await picker.textContent()) === first, `${name} picker`);
    }
    await w.page.getByRole('region', { name: 'Config Profiles' }).getByText('No profiles yet. Create one below.').waitFor();
    const rcon = w.page.getByRole('region', { name: 'RCON Credentials' });
    await rcon.getByRole('button', { name: 'Save' }).click();
    await rcon.getByRole('button', { name: 'Saved!' }).waitFor();
  });

  t.check('the run buttons follow the process as soon as launch, stop and restart answer', async ({ world }) => {
    // Crashes on its first run, then keeps running.
    const command = "/bin/sh -c 'if [ -e ran ]; then exec sleep 600; fi; touch ran; exit 3'";
    const w = await world({ servers: [catalogueServer('runner', 'Runner World', command)] });
    w.seedSession();
    await w.ipc('launch_server', { id: 'runner' });
    await waitFor(async () => (await w.ipc('list_servers'))[0].state === 'crashed', 'the first run crashed');
    await w.open('/servers/runner');
    await waitFor(async () => (await mainButton(w.page).textContent()) === 'RESTART', 'RESTART');

    // A monitor tick comes every 10 seconds: each of these is well inside one.
    await mainButton(w.page).click();
    const restarted = await msUntilButton(w.page, 'STOP SERVER');
    const row = await w.page.locator('.server-hero-status').textContent();
    if (!row.startsWith('Online')) throw new Error(`the status row after the restart reads ${row}`);
    await mainButton(w.page).click();
    const stopped = await msUntilButton(w.page, 'LAUNCH');
    await mainButton(w.page).click();
    const launched = await msUntilButton(w.page, 'STOP SERVER');
    for (const [what, ms] of [['restart', restarted], ['stop', stopped], ['launch', launched]]) {
      if (ms > 3000) throw new Error(`the button followed the ${what} after ${ms} ms`);
    }
  });

  t.check('the logo and the mod Version column keep their text; a long console command wraps', async ({ world }) => {
    const many = Array.from({ length: 9 }, (_, i) => catalogueServer(`s${i}`, `Server ${i}`, '/bin/true'));
    const modded = {
      ...catalogueServer('modded', 'Modded', '/bin/true'),
      mods: [
        { id: 'fabric-api', name: 'Fabric API', type: 'library', source: 'modrinth', enabled: true, version: '0.92.2+1.20.1', mandatory: true, category: null },
        { id: 'lithium', name: 'Lithium', type: 'performance', source: 'modrinth', enabled: true, version: 'mc1.20.1-0.11.2', mandatory: true, category: null },
        { id: 'sodium', name: 'Sodium', type: 'performance', source: 'modrinth', enabled: true, version: 'mc1.20.1-0.5.3', mandatory: false, category: 'mod' },
      ],
    };
    const w = await world({ servers: [modded, ...many] });
    w.seedSession();
    for (const viewport of VIEWPORTS) {
      const at = `at ${viewport.width} px`;
      await w.page.setViewportSize(viewport);
      await w.open('/servers/modded/mods');
      await w.page.getByRole('row', { name: 'Fabric API' }).waitFor();

      const logo = await w.page.locator('.topnav-logo').evaluate((el) => {
        const sub = el.querySelector('.topnav-brand-sub');
        return { fits: el.scrollWidth <= el.clientWidth, lines: Math.round(sub.getBoundingClientRect().height / parseFloat(getComputedStyle(sub).lineHeight)) };
      });
      expectEqual(logo, { fits: true, lines: 1 }, `the logo ${at}`);

      const versions = await w.page.locator('.mods-version').evaluateAll((cells) =>
        cells.map((c) => ({ text: c.textContent, title: c.title, whole: c.scrollWidth <= c.clientWidth })),
      );
      expectEqual(
        versions,
        ['0.92.2+1.20.1', 'mc1.20.1-0.11.2', 'mc1.20.1-0.5.3'].map((v) => ({ text: v, title: v, whole: true })),
        `the version cells ${at}`,
      );
      const columns = await w.page.locator('.mods-grid').evaluateAll((rows) => rows.map((r) => getComputedStyle(r).gridTemplateColumns));
      expectEqual(new Set(columns).size, 1, `one column layout for the header and rows ${at}`);
    }

    await w.open('/servers/modded/console');
    const long = `say ${'x'.repeat(1500)}`;
    const input = w.page.getByRole('textbox', { name: 'Enter RCON command' });
    await input.fill(long);
    await input.press('Enter');
    const transcript = w.page.getByTestId('rcon-transcript');
    await transcript.locator('.console-response.error').waitFor();
    const widths = await transcript.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
    if (widths.scroll > widths.client) throw new Error(`the transcript is ${widths.scroll} px wide in ${widths.client} px`);
  });

  t.check('a problem report being sent shows its fields disabled', async ({ world }) => {
    const slow = await slowReportPanel();
    try {
      const { dialog } = await openProblemReport(world, slow.url);
      const subject = dialog.getByPlaceholder('Short summary of what went wrong');
      const description = dialog.getByPlaceholder('Steps to reproduce');
      await subject.fill('Console froze');
      await description.fill('Opened the console and typed list, nothing came back.');
      const opacity = () =>
        Promise.all([subject, description, dialog.getByRole('combobox')].map((f) => f.evaluate((el) => getComputedStyle(el).opacity)));
      expectEqual(await opacity(), ['1', '1', '1'], 'while editing');
      await dialog.getByRole('button', { name: 'Send report' }).click();
      await dialog.getByRole('button', { name: 'Sending...' }).waitFor();
      expectEqual(await opacity(), ['0.5', '0.5', '0.5'], 'while sending');
      slow.release();
      await dialog.getByText('Report submitted. Thanks. Reference: 7.').waitFor();
    } finally {
      slow.release();
      await slow.close();
    }
  });
}
