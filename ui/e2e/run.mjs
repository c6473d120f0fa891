// End-to-end: the real UI from quilm-headless in Debian's chromium, driven by playwright-core.
// Prints one line per check and ends with "N passed, N failed".
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

import { chromium } from 'playwright-core';

const build = process.env.QUILM_BUILD_DIR ?? resolve(process.cwd(), '../build');
const home = mkdtempSync(join(tmpdir(), 'quilm-e2e-'));
let passed = 0;
let failed = 0;

function startHeadless() {
  const child = spawn(join(build, 'quilm-headless'), ['--listen', '127.0.0.1:0'], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error('quilm-headless printed no ready line')), 20000);
    child.on('exit', (code) => fail(new Error(`quilm-headless exited with ${code}`)));
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      ok({ child, ...JSON.parse(line) });
    });
  });
}

async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}: ${e?.message ?? e}`);
  }
}

function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const b = JSON.stringify(expected);
  if (a !== b) throw new Error(`${what}: expected ${b}, got ${a}`);
}

let server;
let browser;
try {
  server = await startHeadless();
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    timeout: 30000,
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(10000);
  const problems = [];
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  const { url, token } = server;

  const call = (path, body) =>
    page.evaluate(
      async ({ path, body, token }) => {
        const r = await fetch(path, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
          body: JSON.stringify(body),
        });
        return { status: r.status, body: await r.json() };
      },
      { path, body, token },
    );

  await check('the page loads from the embedded assets in the base colour', async () => {
    const response = await page.goto(`${url}/?token=${token}`);
    if (!response.headers()['content-security-policy']?.startsWith("default-src 'self'"))
      throw new Error('no security policy on the page');
    expectEqual(await page.title(), 'QUILM', 'title');
    expectEqual(await page.locator('#root').count(), 1, 'root container');
    const colour = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expectEqual(colour, 'rgb(6, 7, 10)', 'body background');
    expectEqual(problems, [], 'errors while loading');
  });

  await check('a client route reloads into the page', async () => {
    await page.goto(`${url}/servers/minecraft-main`);
    expectEqual(await page.title(), 'QUILM', 'title');
    expectEqual(new URL(page.url()).pathname, '/servers/minecraft-main', 'path');
  });

  await check('a command through quilm-headless reaches the dispatcher', async () => {
    const unknown = await call('/ipc', { cmd: 'no_such_command', args: {} });
    expectEqual(unknown, { status: 200, body: { ok: false, error: 'Command no_such_command not found' } }, 'unknown');
    const user = await call('/ipc', { cmd: 'get_current_user', args: {} });
    expectEqual(user.status, 200, 'status');
    if (user.body.ok) expectEqual(user.body.value, null, 'nobody is signed in');
    else if (typeof user.body.error !== 'string') throw new Error(`bad answer ${JSON.stringify(user.body)}`);
  });

  await check('operations outside the grant are refused, others recorded', async () => {
    const fsRead = await call('/shell', { op: 'fs.read_file', args: { path: '/etc/passwd' } });
    expectEqual(fsRead.body, { ok: false, error: 'fs.read_file not allowed' }, 'file system');
    const fetchOp = await call('/shell', { op: 'http.fetch', args: { url: 'https://example.com' } });
    expectEqual(fetchOp.body, { ok: false, error: 'http.fetch not allowed' }, 'http');
    const file = await call('/shell', { op: 'opener.open_url', args: { url: 'file:///etc/passwd' } });
    expectEqual(file.body, { ok: false, error: 'Not allowed to open url file:///etc/passwd' }, 'file url');
    expectEqual((await call('/shell', { op: 'window.minimize', args: {} })).body, { ok: true, value: null }, 'minimize');
    const log = await page.evaluate(
      async (token) => (await fetch('/shell-log', { headers: { Authorization: `Bearer ${token}` } })).json(),
      token,
    );
    expectEqual(log.at(-1), { op: 'window.minimize', args: {} }, 'last recorded operation');
  });

  await check('events arrive over the event stream', async () => {
    const received = page.evaluate(
      (token) =>
        new Promise((ok, fail) => {
          const source = new EventSource(`/events?token=${token}`);
          setTimeout(() => fail(new Error('no event')), 8000);
          source.onopen = async () => {
            await fetch('/shell', {
              method: 'POST',
              headers: { Authorization: `Bearer ${token}` },
              body: JSON.stringify({ op: 'event.emit', args: { event: 'system-metrics', payload: { cpuPercent: 7 } } }),
            });
          };
          source.onmessage = (m) => {
            source.close();
            ok(JSON.parse(m.data));
          };
        }),
      token,
    );
    expectEqual(await received, { event: 'system-metrics', payload: { cpuPercent: 7 } }, 'event');
  });

  await check('the security policy blocks inline scripts', async () => {
    const blocked = await page.evaluate(
      () =>
        new Promise((ok) => {
          document.addEventListener('securitypolicyviolation', (e) => ok(e.violatedDirective), { once: true });
          const s = document.createElement('script');
          s.textContent = 'window.__inline = 1';
          document.head.appendChild(s);
          setTimeout(() => ok(window.__inline === 1 ? 'ran' : 'silent'), 2000);
        }),
    );
    if (blocked !== 'script-src-elem' && blocked !== 'script-src') throw new Error(`inline script: ${blocked}`);
  });
} catch (e) {
  failed++;
  console.log(`not ok - setup: ${e?.message ?? e}`);
} finally {
  await browser?.close().catch(() => {});
  server?.child.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
