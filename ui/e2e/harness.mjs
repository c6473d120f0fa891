// The end-to-end harness: each world is a quilm-headless of its own (own home folder, own catalogue,
// own database), a browser page on it, and helpers to seed a session, emit events and read /shell-log.
// A check fails on any page error or security-policy violation it did not expect.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

import { chromium } from 'playwright-core';

export const build = process.env.QUILM_BUILD_DIR ?? resolve(process.cwd(), '../build');
const APP_IDENTIFIER = 'com.cindermoorex.quilm';

// JSON with object keys sorted, so records compare whatever order their keys came in.
function canonical(value) {
  return JSON.stringify(value, (_key, v) =>
    v && typeof v === 'object' && !Array.isArray(v) ? Object.fromEntries(Object.entries(v).sort(([a], [b]) => (a < b ? -1 : 1))) : v,
  );
}

export function expectEqual(actual, expected, what) {
  const a = canonical(actual);
  const b = canonical(expected);
  if (a !== b) throw new Error(`${what}: expected ${b}, got ${a}`);
}

export async function waitFor(probe, what, timeout = 10000, interval = 200) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e?.message ?? e;
    }
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeout} ms (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Chooses a server in one of the settings screen's pickers (`section` holds it).
export async function pickServer(section, name) {
  await section.locator('.kv-picker-btn').click();
  await section.getByRole('option', { name }).click();
}

// The state list_servers gives for server `id` in world `w`.
export async function stateOf(w, id) {
  return (await w.ipc('list_servers')).find((s) => s.id === id)?.state;
}

// The server page's main button (launch, stop, restart or connect).
export const mainButton = (page) => page.locator('.server-hero-launch-btn');

export async function buttonReads(page, label, timeout = 30000, interval = 200) {
  await waitFor(async () => (await mainButton(page).textContent()) === label, `the main button reads ${label}`, timeout, interval);
}

// A loopback panel that signs everyone in with a token and answers problem reports with `reply`, once
// `hold` (a promise, if given) has settled; every request is kept in `requests`.
export async function panel(reply, hold) {
  const requests = [];
  const server = createServer((request, response) => {
    let body = '';
    request.on('data', (d) => (body += d));
    request.on('end', async () => {
      requests.push({ method: request.method, path: request.url, headers: request.headers, body });
      let answer = null;
      if (request.url === '/api/launcher/auth') answer = { id: 1001, username: 'ada', rank: 7, access_token: 'panel-token-1' };
      else if (request.url === '/api/launcher/bug-report') {
        await hold;
        answer = reply;
      }
      response.writeHead(answer ? 200 : 404, { 'Content-Type': 'application/json', Connection: 'close' });
      response.end(answer ? JSON.stringify(answer) : '');
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((ok) => server.close(ok)) };
}

// A world on the panel at `panelUrl`, signed in through it, with the settings screen's problem report
// form open; `dialog` is the form.
export async function openProblemReport(world, panelUrl) {
  const w = await world({ panelUrl });
  await w.ipc('login', { payload: { username: 'ada@example.com', password: 'secret', totpCode: null } });
  await w.open('/settings');
  await w.page.getByRole('button', { name: 'Open form' }).click();
  return { w, dialog: w.page.getByRole('dialog', { name: 'Report a problem' }) };
}

// A catalogue server that runs `command` locally in the world's home folder; the monitor reads its state
// from the process table.
export function catalogueServer(id, displayName, command) {
  return {
    id,
    displayName,
    description: `${displayName} for the end-to-end tests`,
    game: 'Test',
    engine: 'test',
    icon: 'icons/test.png',
    accentColor: '#7c3aed',
    tags: ['test'],
    installPath: { windows: null, linux: null, macos: null },
    remote: { host: '', sshPort: 22, sshUser: 'quilm', screenName: id },
    rcon: { port: 27999, protocol: 'rest', txAdminPort: null },
    ports: [],
    launch: { type: 'local-process', command, workdir: '' },
    monitor: { type: 'rest-api', queryPort: null, apiPort: null, rconPort: null, playerCountEndpoint: null, statusEndpoint: null },
    update: { type: 'custom', appId: null, checkUrl: null, channel: null, packId: null },
    mods: [],
    velmoracpIntegration: false,
    antiCheat: null,
    banner: null,
    bgVideo: null,
    connectUrl: null,
    clientAppId: null,
    modpack: null,
  };
}

const sqlText = (value) => (value === null || value === undefined ? 'NULL' : `'${String(value).replaceAll("'", "''")}'`);

export const BROWSER_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: BROWSER_ARGS, timeout: 30000 });
}

class World {
  constructor(browser, home) {
    this.browser = browser;
    this.home = home;
    this.dataDir = join(home, 'data');
    this.dbPath = join(this.dataDir, APP_IDENTIFIER, 'kelvo.db');
    this.problems = [];
    this.launched = new Set();
  }

  // servers: catalogue records (see catalogueServer); the manifest lists them in this order. panelUrl: the
  // panel's base address, a closed loopback port unless given. args: further quilm-headless options; env:
  // further environment variables.
  async start(servers, panelUrl = 'http://127.0.0.1:9', args = [], env = {}) {
    this.startedWith = [servers, panelUrl, args, env];
    const resources = join(this.home, 'resources');
    mkdirSync(join(resources, 'servers'), { recursive: true });
    writeFileSync(join(resources, 'servers', 'manifest.json'), JSON.stringify({ servers: servers.map((s) => s.id) }));
    for (const s of servers) {
      // The home folder is the install folder unless the record names one.
      const linux = s.installPath.linux ?? this.home;
      const record = { ...s, installPath: { ...s.installPath, linux }, launch: { ...s.launch, workdir: this.home } };
      writeFileSync(join(resources, 'servers', `${s.id}.json`), JSON.stringify(record, null, 2));
    }
    // The token goes through the environment: a command line is readable by every local account.
    this.token = randomBytes(24).toString('hex');
    this.child = spawn(join(build, 'quilm-headless'), ['--listen', '127.0.0.1:0', '--resource-dir', resources, ...args], {
      env: {
        ...process.env,
        QUILM_HEADLESS_TOKEN: this.token,
        HOME: this.home,
        XDG_DATA_HOME: this.dataDir,
        XDG_CACHE_HOME: join(this.home, 'cache'),
        XDG_CONFIG_HOME: join(this.home, 'config'),
        VELMORACP_URL: panelUrl,
        MODRINTH_API_BASE: 'http://127.0.0.1:9',
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.stderr = '';
    this.child.stderr.on('data', (d) => (this.stderr += d));
    const ready = await new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error('quilm-headless printed no ready line')), 20000);
      this.child.on('exit', (code) => fail(new Error(`quilm-headless exited with ${code}: ${this.stderr.slice(-400)}`)));
      createInterface({ input: this.child.stdout }).once('line', (line) => {
        clearTimeout(timer);
        ok(JSON.parse(line));
      });
    });
    if (ready.token !== this.token) throw new Error('quilm-headless did not take the token from its environment');
    this.url = ready.url;
    this.context = await this.browser.newContext({ viewport: { width: 1400, height: 900 } });
    await this.context.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) =>
        console.error(`[securitypolicyviolation] ${e.violatedDirective} ${e.blockedURI}`),
      );
    });
    this.page = await this.newPage();
    return this;
  }

  // Ends this quilm-headless with `signal` and starts another on the same home folder and data, as a user
  // who closes and reopens the launcher.
  async restart(signal = 'SIGKILL') {
    this.child.removeAllListeners('exit');
    const ended = new Promise((ok) => this.child.once('exit', ok));
    this.child.kill(signal);
    await ended;
    await this.context?.close().catch(() => {});
    return this.start(...this.startedWith);
  }

  async newPage() {
    const page = await this.context.newPage();
    page.setDefaultTimeout(10000);
    page.on('pageerror', (e) => this.problems.push(`pageerror: ${e.message}`));
    page.on('console', (m) => {
      if (m.text().startsWith('[securitypolicyviolation]')) this.problems.push(m.text());
    });
    return page;
  }

  // Problems seen so far, forgotten once taken (for a check that causes them on purpose).
  takeProblems() {
    const seen = this.problems;
    this.problems = [];
    return seen;
  }

  async open(path = '/', page = this.page) {
    const sep = path.includes('?') ? '&' : '?';
    return page.goto(`${this.url}${path}${sep}token=${this.token}`);
  }

  path(page = this.page) {
    return new URL(page.url()).pathname;
  }

  async post(path, body) {
    const response = await fetch(`${this.url}${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${this.token}` },
      body: JSON.stringify(body),
      signal: AbortSignal.timeout(30000),
    });
    return { status: response.status, body: await response.json() };
  }

  // One command through /ipc; resolves with its value, rejects with its error text.
  async ipc(cmd, args = {}) {
    const { body } = await this.post('/ipc', { cmd, args });
    if (!body.ok) throw new Error(`${cmd}: ${body.error}`);
    if (cmd === 'launch_server') this.launched.add(args.id);
    return body.value;
  }

  // A shell operation as the window manager or the page would ask it.
  async shell(op, args = {}) {
    return (await this.post('/shell', { op, args })).body;
  }

  // Collects the payloads of `event` from the event stream into `seen` until `close()`.
  async recordEvents(event) {
    const controller = new AbortController();
    const response = await fetch(`${this.url}/events`, {
      headers: { Authorization: `Bearer ${this.token}` },
      signal: controller.signal,
    });
    const seen = [];
    (async () => {
      const decoder = new TextDecoder();
      let buffer = '';
      for await (const chunk of response.body) {
        buffer += decoder.decode(chunk, { stream: true });
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          for (const line of buffer.slice(0, end).split('\n')) {
            if (!line.startsWith('data: ')) continue;
            const message = JSON.parse(line.slice(6));
            if (message.event === event) seen.push(message.payload);
          }
          buffer = buffer.slice(end + 2);
        }
      }
    })().catch(() => {});
    return { seen, close: () => controller.abort() };
  }

  emit(event, payload) {
    return this.shell('event.emit', { event, payload });
  }

  async shellLog() {
    const response = await fetch(`${this.url}/shell-log`, {
      headers: { Authorization: `Bearer ${this.token}` },
      signal: AbortSignal.timeout(10000),
    });
    return response.json();
  }

  // Waits until the page listens for `event` (its listen operation is in /shell-log).
  async pageListens(event) {
    await waitFor(
      async () => (await this.shellLog()).some((e) => e.op === 'event.listen' && e.args.event === event),
      `the page listens for ${event}`,
    );
  }

  sql(statement) {
    return execFileSync('sqlite3', ['-cmd', '.timeout 5000', this.dbPath, statement], { encoding: 'utf8', timeout: 10000 }).trim();
  }

  // The current session row, as sign-in would write it.
  seedSession(user = {}) {
    const u = {
      id: '1001',
      username: 'e2e-owner',
      role: 'owner',
      rank: null,
      vip: 0,
      donatorTier: null,
      avatarUrl: null,
      permissions: [],
      serverRoles: {},
      ...user,
    };
    const now = Math.floor(Date.now() / 1000);
    this.sql(
      'INSERT INTO user_sessions (id, user_id, username, role, access_token_enc, refresh_token_enc, expires_at, ' +
        'created_at, rank, vip, donator_tier, permissions_json, server_roles_json, avatar_url) VALUES (' +
        [
          sqlText(`e2e-${now}-${Math.random()}`),
          sqlText(u.id),
          sqlText(u.username),
          sqlText(u.role),
          'NULL',
          'NULL',
          now + 86400,
          now,
          u.rank ?? 'NULL',
          u.vip ? 1 : 0,
          sqlText(u.donatorTier),
          sqlText(JSON.stringify(u.permissions)),
          sqlText(JSON.stringify(u.serverRoles)),
          sqlText(u.avatarUrl),
        ].join(', ') +
        ')',
    );
    return u;
  }

  clearSessions() {
    this.sql('DELETE FROM user_sessions');
  }

  // An operator launches catalogue server `id` and waits until it runs; then a player without operator
  // rights is the one signed in.
  async playerOfRunningServer(id) {
    this.seedSession();
    await this.ipc('launch_server', { id });
    await waitFor(async () => (await stateOf(this, id)) === 'online', `${id} runs`, 15000);
    this.clearSessions();
    return this.seedSession({ id: '2002', role: 'member', rank: 2, username: 'e2e-player' });
  }

  async stop() {
    // Servers outlive quilm-headless: stop those the check launched, under a session of its own.
    if (this.launched.size) {
      try {
        this.seedSession({ id: 'e2e-cleanup', username: 'cleanup' });
      } catch {
        // without a database there is nothing to stop either
      }
      for (const id of this.launched) await this.post('/ipc', { cmd: 'stop_server', args: { id } }).catch(() => {});
    }
    await this.context?.close().catch(() => {});
    this.child?.kill('SIGTERM');
    rmSync(this.home, { recursive: true, force: true });
  }
}

// Runs one spec: each check gets fresh worlds through t.world(...), stopped when the check ends.
export async function runSpec(spec, browser, report) {
  const checks = [];
  const t = {
    check: (name, fn) => checks.push({ name, fn }),
  };
  spec.default(t);
  for (const { name, fn } of checks) {
    const worlds = [];
    const world = async ({ servers = [], panelUrl, args, env } = {}) => {
      const w = new World(browser, mkdtempSync(join(tmpdir(), 'quilm-e2e-')));
      worlds.push(w);
      return w.start(servers, panelUrl, args, env);
    };
    let error = null;
    try {
      await fn({ world });
      const problems = worlds.flatMap((w) => w.takeProblems());
      if (problems.length) error = `page problems: ${problems.join('; ')}`;
    } catch (e) {
      error = e?.message ?? String(e);
    }
    for (const w of worlds) await w.stop().catch(() => {});
    report(`${spec.title}: ${name}`, error);
  }
}
