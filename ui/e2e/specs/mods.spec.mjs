// The mod manager's route guard.
import { expectEqual, waitFor } from '../harness.mjs';

export const title = 'mods';

export default function (t) {
  t.check('a member is sent from "/mods" to "/"', async ({ world }) => {
    const w = await world();
    w.seedSession({ role: 'member', rank: 3 });
    const page = await w.newPage();
    await w.open('/mods', page);
    await waitFor(() => w.path(page) === '/', 'the home route');
    await page.goBack();
    expectEqual(page.url(), 'about:blank', 'the entry before');
  });
}
