// The dashboard on real catalogue servers: counters and the table order from really running and really
// crashed processes, host metrics from the monitor, a row opening its server page.
import { catalogueServer, expectEqual, stateOf, waitFor } from '../harness.mjs';

export const title = 'dashboard';

const pillValue = (page, label) => page.getByTestId(`pill-${label}`).locator('.dash-pill-value').textContent();
const rowNames = (page) => page.locator('[role="row"] .dash-name').allTextContents();

export default function (t) {
  t.check('counters and row order with a running and a crashed server', async ({ world }) => {
    const w = await world({
      servers: [
        catalogueServer('idle', 'Idle Server', '/bin/sleep 600'),
        catalogueServer('runner', 'Runner', '/bin/sleep 600'),
        catalogueServer('crasher', 'Crasher', '/bin/sleep 1'),
      ],
    });
    w.seedSession();
    await w.ipc('launch_server', { id: 'runner' });
    await w.ipc('launch_server', { id: 'crasher' });
    await waitFor(async () => (await stateOf(w, 'crasher')) === 'crashed', 'the crasher crashed', 15000);
    expectEqual(await stateOf(w, 'runner'), 'online', 'runner state');

    await w.open('/dashboard');
    await w.page.getByText('3 servers · live status').waitFor();
    await waitFor(async () => (await rowNames(w.page)).length === 3, 'three rows');
    expectEqual(await rowNames(w.page), ['Crasher', 'Runner', 'Idle Server'], 'rows by state');
    const counters = {};
    for (const label of ['Servers', 'Online', 'Players', 'Crashed', 'Updates']) counters[label] = await pillValue(w.page, label);
    expectEqual(counters, { Servers: '3', Online: '1', Players: '0', Crashed: '1', Updates: '0' }, 'counters');
    const crashedName = w.page.locator('[role="row"] .dash-name', { hasText: 'Crasher' });
    expectEqual(await crashedName.evaluate((el) => getComputedStyle(el).color), 'rgb(239, 68, 68)', 'crashed name colour');

    await w.page.getByText('Runner', { exact: true }).click();
    await waitFor(() => w.path() === '/servers/runner', 'the server page route');
  });

  t.check('real host metrics replace the waiting line', async ({ world }) => {
    const w = await world();
    w.seedSession();
    // A first page shows when a monitor tick has just passed; a page opened then waits for the next one.
    await w.open('/dashboard');
    await w.page.getByTestId('metric-CPU').waitFor({ timeout: 25000 });
    const page = await w.newPage();
    await w.open('/dashboard', page);
    await page.getByText('Waiting for system metrics…').waitFor();
    await page.getByTestId('metric-CPU').waitFor({ timeout: 25000 });
    expectEqual(await page.getByText('Waiting for system metrics…').count(), 0, 'waiting line');
    const value = (label) => page.getByTestId(`metric-${label}`).locator('.dash-metric-value').textContent();
    const shown = { cpu: await value('CPU'), ram: await value('RAM'), disk: await value('Disk') };
    const forms = { cpu: /^\d+%$/, ram: /^\d+\.\d \/ \d+\.\d GB$/, disk: /^\d+ \/ \d+ GB$/ };
    for (const [key, form] of Object.entries(forms)) if (!form.test(shown[key])) throw new Error(`${key} reads ${JSON.stringify(shown[key])}`);
    expectEqual(await page.locator('.dash-bar-fill').count(), 3, 'usage bars');
  });

  t.check('a member is sent from "/dashboard" to "/"', async ({ world }) => {
    const w = await world();
    w.seedSession({ role: 'member', rank: 3 });
    const page = await w.newPage();
    await w.open('/dashboard', page);
    await waitFor(() => w.path(page) === '/', 'the home route');
    await page.goBack();
    expectEqual(page.url(), 'about:blank', 'the entry before');
  });
}
