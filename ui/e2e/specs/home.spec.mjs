// The home grid with real catalogue servers, and the subscription nudge.
import { catalogueServer, expectEqual, stateOf, waitFor } from '../harness.mjs';

export const title = 'home';

const NUDGE = { name: 'Cindermoorex subscription nudge' };
// A banner address that a bare url(...) would end early: a ")" , a blank and a quote.
const ODD_BANNER = '/images/quilm-logo.png?v=1) "two"';

const cardNames = (page) => page.locator('.world-card-name').allTextContents();
const tab = (page, label) => page.locator('.home-filter-tab').filter({ hasText: new RegExp(`^${label}`) });

export default function (t) {
  t.check('a running and a crashed server: subtitle, tabs, search, banner and the card to its page', async ({ world }) => {
    const w = await world({
      servers: [
        catalogueServer('runner', 'Runner World', '/bin/sleep 300'),
        catalogueServer('crasher', 'Crash World', '/bin/sleep 1'),
        { ...catalogueServer('idle', 'Idle World', '/bin/sleep 300'), tags: ['quiet-tag'], banner: ODD_BANNER },
      ],
    });
    w.seedSession();
    await w.ipc('launch_server', { id: 'runner' });
    await w.ipc('launch_server', { id: 'crasher' });
    await waitFor(
      async () => (await stateOf(w, 'crasher')) === 'crashed',
      'the crasher has crashed',
      20000,
    );
    await w.open('/');
    const page = w.page;
    await page.getByText('1 server online · 0 players').waitFor();
    expectEqual(await cardNames(page), ['Crash World', 'Idle World', 'Runner World'], 'all, by name');
    const tabs = await page.locator('.home-filter-tab').allTextContents();
    expectEqual(tabs, ['All3', 'Online1', 'Offline2', 'Updates'], 'tab labels and counts');
    // The runner reads "Online" until the monitor's first status gives it a count.
    // A server never launched reads "Unknown", as on its page.
    const [crashed, neverRun, online] = await page.locator('.world-card-status').allTextContents();
    expectEqual([crashed, neverRun], ['Crashed', 'Unknown'], 'card status texts');
    if (online !== 'Online' && online !== '0 online') throw new Error(`running card reads ${online}`);

    await tab(page, 'Online').click();
    expectEqual(await cardNames(page), ['Runner World'], 'online');
    await tab(page, 'Offline').click();
    expectEqual(await cardNames(page), ['Idle World'], 'offline leaves the crashed one out');
    await tab(page, 'Updates').click();
    await page.getByText('No servers match.').waitFor();

    await tab(page, 'All').click();
    const search = page.getByRole('textbox', { name: 'Search servers' });
    await search.fill('QUIET');
    expectEqual(await cardNames(page), ['Idle World'], 'a tag-only match');
    await search.fill(' world');
    expectEqual(await cardNames(page), ['Crash World', 'Idle World', 'Runner World'], 'a leading blank inside the names');
    await search.fill(' crash');
    await page.getByText('No servers match.').waitFor();
    await search.fill('');

    const idle = page.locator('.world-card', { hasText: 'Idle World' });
    const property = await idle.evaluate((el) => el.style.getPropertyValue('--banner-url'));
    expectEqual(property, 'url("/images/quilm-logo.png?v=1) \\"two\\"")', 'the quoted banner property');
    const painted = await idle.locator('.world-card-banner').evaluate((el) => getComputedStyle(el).backgroundImage);
    if (!painted.startsWith('url("http') || !painted.includes('quilm-logo.png')) throw new Error(`banner painted as ${painted}`);

    await page.locator('.world-card', { hasText: 'Runner World' }).click();
    await waitFor(() => w.path() === '/servers/runner', 'the server page route');
  });

  t.check('a member sees the nudge: View tiers opens the site, a dismissal outlasts a reload', async ({ world }) => {
    const w = await world();
    w.seedSession({ role: 'member', rank: 2, username: 'e2e-member' });
    await w.open('/');
    const nudge = w.page.getByRole('status', NUDGE);
    await nudge.waitFor();
    await nudge.getByRole('button', { name: 'View tiers' }).click();
    const opened = await waitFor(
      async () => (await w.shellLog()).find((e) => e.op === 'opener.open_url'),
      'the subscription page opened',
    );
    if (!/^https:\/\/[^/]+\/account\/subscription$/.test(opened.args.url)) throw new Error(`opened ${opened.args.url}`);
    await nudge.waitFor();

    const close = nudge.getByRole('button', { name: 'Dismiss subscription nudge' });
    expectEqual(await close.getAttribute('title'), "Don't show again for 7 days", 'close tooltip');
    await close.click();
    await nudge.waitFor({ state: 'detached' });
    const stored = await w.page.evaluate(() => localStorage.getItem('quilm_nudge_dismissed_at'));
    if (!/^\d+$/.test(stored ?? '') || Math.abs(Date.now() - Number(stored)) > 60000) throw new Error(`stored ${stored}`);
    await w.page.reload();
    await w.page.getByRole('heading', { name: 'Pick Your World' }).waitFor();
    expectEqual(await w.page.getByRole('status', NUDGE).count(), 0, 'nudge after a reload');
  });

  t.check('an owner never sees the nudge', async ({ world }) => {
    const w = await world();
    w.seedSession({ role: 'owner' });
    await w.open('/');
    await w.page.getByRole('heading', { name: 'Pick Your World' }).waitFor();
    await w.page.getByText('0 servers · all offline').waitFor();
    expectEqual(await w.page.getByRole('status', NUDGE).count(), 0, 'nudge for an owner');
  });
}
