// The title bar of a signed-in page: servers, host metrics, window buttons and sign-out.
import { catalogueServer, expectEqual, waitFor } from '../harness.mjs';

export const title = 'title bar';

export default function (t) {
  t.check('real host metrics show in the bar', async ({ world }) => {
    const w = await world();
    w.seedSession();
    await w.open('/');
    const figures = w.page.getByTestId('host-metrics');
    await figures.waitFor({ timeout: 25000 });
    const text = (await figures.innerText()).replace(/\s+/g, ' ');
    if (!/^CPU \d+% RAM \d+\/\d+GB$/.test(text)) throw new Error(`metrics read ${JSON.stringify(text)}`);
    await w.page.setViewportSize({ width: 1000, height: 800 });
    expectEqual(await figures.isVisible(), false, 'visible below 1024 pixels');
  });

  t.check('server buttons open their pages; "Close" destroys even while a server runs', async ({ world }) => {
    const w = await world({ servers: [catalogueServer('b-srv', 'Bravo', '/bin/sleep 120'), catalogueServer('a#srv', 'Alpha', '/bin/sleep 120')] });
    w.seedSession();
    await w.ipc('launch_server', { id: 'b-srv' });
    await w.open('/');
    await w.page.locator('.kv-topnav').waitFor();
    await w.page.getByRole('button', { name: 'Bravo', exact: true }).locator('.topnav-online-dot').waitFor();
    const names = await w.page.locator('.topnav-server-btn').evaluateAll((els) => els.map((e) => e.title));
    expectEqual(names, ['Alpha', 'Bravo'], 'strip order');
    await w.page.getByRole('button', { name: 'Alpha', exact: true }).click();
    await waitFor(() => w.path() === '/servers/a%23srv', 'the server page');
    await w.page.getByRole('button', { name: 'Mod Manager' }).click();
    await waitFor(() => w.path() === '/servers/a%23srv/mods', 'the server mod page');

    await w.page.getByRole('button', { name: 'Close' }).click();
    await waitFor(async () => (await w.shellLog()).some((e) => e.op === 'window.destroy'), 'window.destroy');
    expectEqual(await w.page.getByRole('alertdialog').count(), 0, 'close guard');
  });

  t.check('the user chip opens the profile; sign-out returns to the sign-in screen', async ({ world }) => {
    const w = await world();
    w.seedSession({ username: 'a/../b', role: 'admin' });
    await w.open('/settings');
    await w.page.locator('.topnav-user-chip').click();
    await waitFor(async () => (await w.shellLog()).some((e) => e.op === 'opener.open_url'), 'opener.open_url');
    const opened = (await w.shellLog()).find((e) => e.op === 'opener.open_url');
    expectEqual(opened.args, { url: 'https://cindermoorex.com/users/a%2F..%2Fb' }, 'profile address');

    await w.page.getByRole('button', { name: 'Sign out' }).click();
    await waitFor(() => w.path() === '/login', 'the sign-in route');
    expectEqual(await w.page.locator('.kv-topnav').count(), 0, 'title bar');
    expectEqual(w.sql('SELECT COUNT(*) FROM user_sessions'), '0', 'session rows');
  });
}
