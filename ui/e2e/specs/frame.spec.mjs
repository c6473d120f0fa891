// The frame: the session check, the signed-out strip, the close request and the crash notification.
import { catalogueServer, expectEqual, waitFor } from '../harness.mjs';

export const title = 'frame';

const CLOSE_REQUESTED = 'quilm://close-requested';
const opsAfter = (log, from) => log.slice(from).map((e) => e.op);

// The monitor sees the server online, then crashed, within a few 10-second ticks.
async function crashNotified(w, name) {
  const notified = await waitFor(
    async () => (await w.shellLog()).find((e) => e.op === 'notification.notify'),
    'the crash notification',
    45000,
    500,
  );
  expectEqual(
    notified.args,
    { options: { title: 'QUILM: Server Crashed', body: `${name} has crashed and stopped unexpectedly.` } },
    'notification',
  );
}

export default function (t) {
  signedOut(t);
  signedIn(t);
}

function signedOut(t) {
  t.check('no session gives "/login", replacing the path asked for', async ({ world }) => {
    const w = await world();
    const page = await w.newPage();
    await w.open('/servers/x', page);
    await waitFor(() => w.path(page) === '/login', 'the sign-in route');
    await page.goBack();
    expectEqual(page.url(), 'about:blank', 'the entry before');
    expectEqual(await page.locator('.kv-topnav').count(), 0, 'title bar');
  });

  t.check('the signed-out strip minimizes, drags and closes', async ({ world }) => {
    const w = await world();
    await w.open('/');
    await w.page.getByRole('button', { name: 'Minimize' }).click();
    const strip = await w.page.locator('.kv-signedout-strip').boundingBox();
    await w.page.mouse.move(strip.x + 40, strip.y + strip.height / 2);
    await w.page.mouse.down();
    await w.page.mouse.up();
    await w.page.getByRole('button', { name: 'Close' }).click();
    await waitFor(async () => (await w.shellLog()).some((e) => e.op === 'window.destroy'), 'window.destroy');
    const ops = (await w.shellLog()).map((e) => e.op).filter((op) => op.startsWith('window.'));
    expectEqual(ops, ['window.minimize', 'window.start_dragging', 'window.destroy'], 'window operations');
  });

  t.check('a window close with no server running destroys the window', async ({ world }) => {
    const w = await world();
    await w.open('/');
    await w.pageListens(CLOSE_REQUESTED);
    const from = (await w.shellLog()).length;
    await w.shell('window.close');
    await waitFor(async () => opsAfter(await w.shellLog(), from).includes('window.destroy'), 'window.destroy');
    expectEqual(opsAfter(await w.shellLog(), from), ['window.close', 'window.destroy'], 'operations');
  });

  t.check('a real crash seen from the sign-in screen raises the desktop notification', async ({ world }) => {
    const w = await world({ servers: [catalogueServer('crasher', 'Crash Test', '/bin/sleep 12')] });
    await w.open('/');
    await waitFor(() => w.path() === '/login', 'the sign-in route');
    await w.pageListens('server-status');
    // The launch needs a session; the page, already signed out, never checks again.
    w.seedSession();
    await w.ipc('launch_server', { id: 'crasher' });
    w.clearSessions();
    await crashNotified(w, 'crasher');
  });
}

// Checks that need a signed-in page: they wait for get_current_user to read the seeded session.
function signedIn(t) {
  t.check('a seeded session shows the title bar and never "Sign in"', async ({ world }) => {
    const w = await world({ servers: [catalogueServer('steady', 'Steady Test', '/bin/sleep 120')] });
    w.seedSession({ username: 'e2e-owner' });
    await w.context.addInitScript(() => {
      window.__sawSignIn = false;
      new MutationObserver(() => {
        if (document.body?.innerText.includes('Sign in')) window.__sawSignIn = true;
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    const page = await w.newPage();
    await w.open('/', page);
    await page.locator('.kv-topnav').waitFor();
    expectEqual(w.path(page), '/', 'path');
    expectEqual(await page.evaluate(() => window.__sawSignIn), false, 'the sign-in screen flashed');
    const colour = await page.locator('.kv-topnav').evaluate((e) => getComputedStyle(e).backgroundColor);
    expectEqual(colour, 'rgb(11, 13, 20)', 'title bar colour');
    await page.getByRole('button', { name: 'Steady Test', exact: true }).waitFor();
  });

  t.check('a member is sent from "/dashboard" to "/" with no history entry', async ({ world }) => {
    const w = await world();
    w.seedSession({ role: 'member', rank: 3, username: 'e2e-member' });
    const page = await w.newPage();
    await w.open('/dashboard', page);
    await page.locator('.kv-topnav').waitFor();
    await waitFor(() => w.path(page) === '/', 'the home route');
    expectEqual(await page.getByRole('button', { name: 'Dashboard' }).count(), 0, 'Dashboard button');
    await page.goBack();
    expectEqual(page.url(), 'about:blank', 'the entry before');
  });

  t.check('a real crash gives the desktop notification and a "Server Crashed" row', async ({ world }) => {
    const w = await world({ servers: [catalogueServer('crasher', 'Crash Test', '/bin/sleep 12')] });
    w.seedSession();
    await w.open('/');
    await w.page.locator('.kv-topnav').waitFor();
    await w.pageListens('server-status');
    await w.ipc('launch_server', { id: 'crasher' });
    await crashNotified(w, 'Crash Test');
    await w.page.getByTestId('unread-dot').waitFor();
    await w.page.getByRole('button', { name: 'Notifications' }).click();
    const row = w.page.locator('.kv-notif-row.notif-crash');
    expectEqual(await row.count(), 1, 'crash rows');
    if (!/^Server CrashedCrash Test\d+s ago$/.test(await row.innerText().then((s) => s.replaceAll('\n', ''))))
      throw new Error(`row reads ${await row.innerText()}`);
    await row.click();
    await waitFor(() => w.path() === '/servers/crasher', 'the server page');
  });

  t.check('the close guard with a running server: Cancel keeps the window, Quit destroys it', async ({ world }) => {
    const w = await world({
      servers: [catalogueServer('steady', 'Steady Test', '/bin/sleep 120'), catalogueServer('idle', 'Idle Test', '/bin/sleep 120')],
    });
    w.seedSession();
    await w.ipc('launch_server', { id: 'steady' });
    await w.open('/');
    await w.page.locator('.topnav-server-btn .topnav-online-dot').waitFor();
    await w.pageListens(CLOSE_REQUESTED);

    const from = (await w.shellLog()).length;
    await w.shell('window.close');
    const dialog = w.page.getByRole('alertdialog', { name: 'Servers still running' });
    await dialog.waitFor();
    expectEqual(
      await dialog.locator('p').innerText(),
      'Steady Test will keep running as a background process. Quit anyway?',
      'dialog text',
    );
    expectEqual(await dialog.locator('strong').innerText(), 'Steady Test', 'bold names');
    await w.page.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    expectEqual(opsAfter(await w.shellLog(), from), ['window.close'], 'after Cancel');

    await w.shell('window.close');
    await dialog.waitFor();
    await w.page.getByRole('button', { name: 'Quit' }).click();
    await waitFor(async () => opsAfter(await w.shellLog(), from).includes('window.destroy'), 'window.destroy');
    expectEqual(opsAfter(await w.shellLog(), from), ['window.close', 'window.close', 'window.destroy'], 'after Quit');
  });
}
