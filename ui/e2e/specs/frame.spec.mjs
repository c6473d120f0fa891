// The frame: the session check, the signed-out strip, the close request and the crash notification.
import { catalogueServer, expectEqual, waitFor } from '../harness.mjs';

export const title = 'frame';

const CLOSE_REQUESTED = 'quilm://close-requested';
const opsAfter = (log, from) => log.slice(from).map((e) => e.op);

export default function (t) {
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
    const notified = await waitFor(
      async () => (await w.shellLog()).find((e) => e.op === 'notification.notify'),
      'the crash notification',
      45000,
      500,
    );
    expectEqual(
      notified.args,
      { options: { title: 'QUILM: Server Crashed', body: 'crasher has crashed and stopped unexpectedly.' } },
      'notification',
    );
  });
}
