// The server page on the real back end: run controls on a real process, the install path, a player's
// connect (the deep link it opens, a host-less server's failure), news and patch notes from a loopback
// panel (malformed entries included) and the not-found screen.
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

import { buttonReads, catalogueServer, expectEqual, mainButton, stateOf, waitFor } from '../harness.mjs';

export const title = 'server page';

// A panel answering news and changelog with fixed replies; every request path is kept.
async function newsPanel(news, changelog) {
  const requests = [];
  const server = createServer((request, response) => {
    requests.push(request.url);
    request.resume();
    const path = new URL(request.url, 'http://x').pathname;
    const body = path === '/api/launcher/news' ? news : path === '/api/launcher/changelog' ? changelog : { error: 'no route' };
    response.writeHead(path.startsWith('/api/launcher/') ? 200 : 404, { 'Content-Type': 'application/json', Connection: 'close' });
    response.end(JSON.stringify(body));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((ok) => server.close(ok)) };
}

export default function (t) {
  t.check('an operator launches and stops a real process: LAUNCH, STOP SERVER, LAUNCH', async ({ world }) => {
    const w = await world({ servers: [catalogueServer('runner', 'Runner World', '/bin/sleep 600')] });
    w.seedSession();
    await w.open('/servers/runner');
    const page = w.page;
    await page.getByRole('heading', { name: 'Runner World' }).waitFor();
    await buttonReads(page, 'LAUNCH');
    expectEqual(await page.locator('.server-hero-ready-text').textContent(), 'Ready to launch', 'ready line');
    w.launched.add('runner');
    await mainButton(page).click();
    await buttonReads(page, 'STOP SERVER');
    expectEqual(await stateOf(w, 'runner'), 'online', 'the back end runs it');
    await waitFor(async () => (await page.locator('.server-hero-ready-text').textContent()).startsWith('Server is live'), 'the live line');
    await mainButton(page).click();
    await buttonReads(page, 'LAUNCH');
    expectEqual(await stateOf(w, 'runner'), 'offline', 'the back end stopped it');
  });

  t.check('an operator sets a missing install path', async ({ world }) => {
    const missing = catalogueServer('nofiles', 'No Files', '/bin/sleep 600');
    const w = await world({ servers: [{ ...missing, installPath: { ...missing.installPath, linux: '/nonexistent/quilm-e2e' } }] });
    w.seedSession();
    await w.open('/servers/nofiles');
    const page = w.page;
    await page.getByText('Game not detected. Set your install path below.').waitFor();
    expectEqual(await mainButton(page).isDisabled(), true, 'LAUNCH disabled');
    const input = page.getByPlaceholder('/srv/quilm/my-server');
    // A folder under the home folder (the home folder itself is refused).
    const folder = join(w.home, 'servers', 'nofiles');
    mkdirSync(folder, { recursive: true });
    await input.fill(`  ${folder}  `);
    await page.getByRole('button', { name: 'Set Path' }).click();
    await input.waitFor({ state: 'detached' });
    expectEqual(await page.locator('.server-hero-ready-text').textContent(), 'Ready to launch', 'ready line');
    expectEqual(await mainButton(page).isDisabled(), false, 'LAUNCH enabled');
    const stored = w.sql("SELECT install_path FROM servers WHERE id = 'nofiles'");
    expectEqual(stored, folder, 'the trimmed path stored');
  });

  t.check("a player's connect opens the server's deep link", async ({ world }) => {
    const fivem = {
      ...catalogueServer('city', 'City Life', '/bin/sleep 600'),
      engine: 'FiveM',
      ports: [
        { port: 40120, proto: 'tcp', purpose: 'txadmin' },
        { port: 30120, proto: 'udp', purpose: 'game' },
      ],
      remote: { host: '\t192.0.2.10 ', sshPort: 22, sshUser: 'quilm', screenName: 'city' },
    };
    const w = await world({ servers: [fivem] });
    await w.playerOfRunningServer('city');
    await w.open('/servers/city');
    const page = w.page;
    await buttonReads(page, 'CONNECT TO CITY LIFE');
    await mainButton(page).click();
    const opened = await waitFor(async () => {
      const log = (await w.shellLog()).filter((e) => e.op === 'opener.open_url');
      return log.length ? log : null;
    }, 'the deep link opened', 15000);
    expectEqual(opened, [{ op: 'opener.open_url', args: { url: 'fivem://connect/192.0.2.10:30120' } }], 'the opened link');
    await buttonReads(page, 'CONNECT TO CITY LIFE', 5000);
    expectEqual(await page.getByRole('alert').count(), 0, 'no error line');
  });

  t.check("a host-less server's connect shows the friendly line", async ({ world }) => {
    const hostless = { ...catalogueServer('hostless', 'Hostless World', '/bin/sleep 600'), ports: [{ port: 27015, proto: 'udp', purpose: 'game' }] };
    const w = await world({ servers: [hostless] });
    await w.playerOfRunningServer('hostless');
    await w.open('/servers/hostless');
    const page = w.page;
    await buttonReads(page, 'CONNECT TO HOSTLESS WORLD');
    expectEqual(await mainButton(page).getAttribute('title'), 'Connect to Hostless World', 'tooltip');
    await mainButton(page).click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expectEqual(
      await alert.locator('.server-launch-error-text').textContent(),
      'Failed to connect. Please try again.Hostless World is not online yet: it has no public address.',
      'error line and its cause',
    );
    await buttonReads(page, 'CONNECT TO HOSTLESS WORLD', 5000);
    await page.getByRole('button', { name: 'Dismiss error' }).click();
    await alert.waitFor({ state: 'detached' });
  });

  t.check('news and patch notes from the panel, malformed entries included', async ({ world }) => {
    const panel = await newsPanel(
      [
        { id: 1, type: 'EVENT', title: '<b>Summer</b> event', body: 'Join us', date: '2026-07-01' },
        { id: 2, type: 'update', title: { nested: 'object' }, body: 42, date: null },
        'not a record',
        null,
      ],
      [
        { version: '1.2.0', date: '2026-06-30', items: ['Faster chunks', 7, { x: 1 }] },
        { version: '1.1.0', items: 'not a list' },
      ],
    );
    try {
      const w = await world({ servers: [catalogueServer('news & more', 'News World', '/bin/true')], panelUrl: panel.url });
      w.seedSession({ role: 'member', rank: 2, username: 'e2e-member' });
      await w.open(`/servers/${encodeURIComponent('news & more')}`);
      const page = w.page;
      const news = page.getByRole('complementary', { name: 'Announcements' });
      await news.locator('.news-item').first().waitFor();
      expectEqual(await news.locator('.news-item-title').allTextContents(), ['<b>Summer</b> event', ''], 'titles as text');
      expectEqual(await news.locator('b').count(), 0, 'no markup from the panel');
      expectEqual(await news.locator('.news-item-body').allTextContents(), ['Join us', '42'], 'bodies');
      const badges = news.locator('.news-type-badge');
      expectEqual(await badges.evaluateAll((els) => els.map((el) => [el.innerText, getComputedStyle(el).color])), [
        ['EVENT', 'rgb(245, 158, 11)'],
        ['UPDATE', 'rgb(124, 58, 237)'],
      ], 'badges: upper case, exact-type colours, else the accent');

      const notes = page.getByRole('complementary', { name: 'Patch Notes' });
      expectEqual(await notes.locator('.changelog-version').allTextContents(), ['1.2.0', '1.1.0'], 'versions');
      expectEqual(await notes.locator('.changelog-items').first().locator('li').allTextContents(), ['Faster chunks', '7', ''], 'bullets');
      expectEqual(await notes.locator('.changelog-items').nth(1).locator('li').count(), 0, 'a non-list is empty');
      // The frame's server sync asks the panel too; these are the page's own requests.
      const asked = panel.requests.filter((r) => /^\/api\/launcher\/(news|changelog)\b/.test(r)).sort();
      expectEqual(asked, ['/api/launcher/changelog?server=news+%26+more', '/api/launcher/news?server=news+%26+more'], 'panel requests');

      await notes.getByRole('button', { name: 'Full Log' }).click();
      const opened = await waitFor(async () => (await w.shellLog()).find((e) => e.op === 'opener.open_url'), 'the full log opened');
      if (!opened.args.url.endsWith('/updates?server=news%20%26%20more')) throw new Error(`opened ${opened.args.url}`);
    } finally {
      await panel.close();
    }
  });

  t.check('without a panel both panels show their empty states', async ({ world }) => {
    const w = await world({ servers: [catalogueServer('quiet', 'Quiet World', '/bin/true')] });
    w.seedSession();
    await w.open('/servers/quiet');
    for (const text of ['No announcements', 'Connect to VelmoraCP to load news', 'No patch notes', 'Connect to VelmoraCP to load changelog']) {
      await w.page.getByText(text, { exact: true }).waitFor();
    }
  });

  t.check('an unknown id shows "Server not found." and Go back leads home', async ({ world }) => {
    const w = await world({ servers: [catalogueServer('known', 'Known World', '/bin/true')] });
    w.seedSession();
    await w.open('/servers/unknown');
    await w.page.getByText('Server not found.').waitFor();
    await w.page.getByRole('button', { name: 'Go back' }).click();
    await waitFor(() => w.path() === '/', 'the home route');
  });
}
