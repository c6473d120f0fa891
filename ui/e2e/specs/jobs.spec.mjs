// Every job says what happened, at 1400 and 1000 pixels: a failing SteamCMD install (missing, or running a
// while and failing), a running SteamCMD install's last printed line, an artifact host that fails, a remote-ssh stop, Set Path into a new folder, a
// player's failed connect with its cause; the console opened before the server list; the mod manager
// against a loopback Modrinth where one lookup fails (the check, the download of one of three updates,
// Install Mods); the same state word on a card, the server page, the dashboard and the title bar, also
// for a server that crashed while no launcher ran; no server count while the list loads; whole
// buttons in the title-bar strip. Screenshots go to $QUILM_E2E_SHOTS when it is set.
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { buttonReads, catalogueServer, expectEqual, mainButton, stateOf, waitFor } from '../harness.mjs';
import { httpsPeer } from '../peers.mjs';

export const title = 'jobs';

const VIEWPORTS = [
  { width: 1400, height: 900 },
  { width: 1000, height: 700 },
];

const REMOTE_REFUSAL = "'far' runs on game.example.test: the launcher starts remote servers but cannot stop them";

async function shot(page, name) {
  const dir = process.env.QUILM_E2E_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`) });
}

// A world whose SteamCMD is `script` (in DIR/bin, first on PATH), its server page open at `viewport`, and
// "SteamCMD Install" clicked.
async function installWithFakeSteamCmd(world, viewport, dir, script) {
  const bin = join(dir, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'steamcmd'), script);
  chmodSync(join(bin, 'steamcmd'), 0o755);
  const install = join(dir, 'server');
  mkdirSync(install);
  const w = await world({ servers: [installable('steam', 'Steam World', 'steamcmd', install)], env: { PATH: `${bin}:/usr/bin:/bin` } });
  await signedInAt(w, viewport, '/servers/steam');
  await w.page.getByRole('button', { name: 'SteamCMD Install' }).click();
  return w;
}

// One check per viewport; `fn` gets the world factory, the viewport and a label for messages and shots.
function atBoth(t, name, fn) {
  for (const viewport of VIEWPORTS) {
    t.check(`${name} (${viewport.width} px)`, ({ world }) => fn({ world, viewport, at: `${viewport.width}` }));
  }
}

// A folder of the check's own, removed when `body` ends.
async function withFolder(prefix, body) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  try {
    return await body(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

async function signedInAt(w, viewport, path) {
  w.seedSession();
  await w.page.setViewportSize(viewport);
  await w.open(path);
}

const toast = (page) => page.locator('.server-launch-error-toast');
const toastText = async (page) => (await toast(page).locator('.server-launch-error-text').textContent()) ?? '';

// A catalogue server whose update type installs, into a folder of its own.
const installable = (id, name, update, installDir) => ({
  ...catalogueServer(id, name, '/bin/sleep 600'),
  installPath: { windows: null, linux: installDir, macos: null },
  update: { type: update, appId: update === 'steamcmd' ? '896660' : null, checkUrl: null, channel: null, packId: null },
});

// What a failed job leaves: the text in the toast, the state reverted, and Dismiss takes it away.
async function failedJobShows(page, expected, shotName) {
  await waitFor(async () => (await toast(page).count()) === 1, 'the error toast', 30000);
  const text = await toastText(page);
  if (!expected(text)) throw new Error(`the toast reads ${JSON.stringify(text)}`);
  await buttonReads(page, 'LAUNCH', 5000);
  await shot(page, shotName);
  await page.getByRole('button', { name: 'Dismiss error' }).click();
  expectEqual(await toast(page).count(), 0, 'the toast after Dismiss');
  return text;
}

export default function (t) {
  atBoth(t, 'a missing SteamCMD: the install fails with the back end\'s text', async ({ world, viewport, at }) =>
    withFolder('quilm-e2e-install-', async (dir) => {
      // No steamcmd on PATH, in ~/.steam or in /usr/games.
      const w = await world({ servers: [installable('steam', 'Steam World', 'steamcmd', dir)], env: { PATH: '/usr/bin:/bin' } });
      await signedInAt(w, viewport, '/servers/steam');
      await w.page.getByRole('button', { name: 'SteamCMD Install' }).click();
      await failedJobShows(w.page, (text) => text === 'No such file or directory (os error 2)', `steamcmd-missing-${at}`);
    }),
  );

  atBoth(t, 'a running SteamCMD shows how long it runs, then why it failed', async ({ world, viewport, at }) =>
    withFolder('quilm-e2e-install-', async (dir) => {
      const w = await installWithFakeSteamCmd(world, viewport, dir, "#!/bin/sh\nsleep 3\necho 'ERROR! Failed to install app 896660 (No subscription)'\nexit 8\n");
      const job = w.page.locator('.server-hero-job');
      await waitFor(async () => /^Install running for 0:0[1-9]$/.test((await job.textContent()) ?? ''), 'the running install', 5000, 100);
      await w.page.getByRole('button', { name: 'Installing…' }).waitFor();
      await shot(w.page, `steamcmd-running-${at}`);
      const text = await failedJobShows(w.page, (t) => t.startsWith('SteamCMD update failed for steam: '), `steamcmd-failed-${at}`);
      if (!text.includes('ERROR! Failed to install app 896660 (No subscription)')) throw new Error(`no SteamCMD line in ${text}`);
      expectEqual(await job.count(), 0, 'the job line after the end');
    }),
  );

  atBoth(t, 'a running SteamCMD shows how long it runs, then the last line it printed, then ends', async ({ world, viewport, at }) =>
    withFolder('quilm-e2e-install-', async (dir) => {
      const progress = ' Update state (0x61) downloading, progress: 87.25 (1745000000 / 2000000000) for app 896660 into the server folder';
      const done = "Success! App '896660' fully installed.";
      // Progress rewritten in place with carriage returns, as SteamCMD does.
      const w = await installWithFakeSteamCmd(
        world,
        viewport,
        dir,
        "#!/bin/sh\nsleep 2\nprintf ' Update state (0x61) downloading, progress: 12.50\\r'\nsleep 0.5\n" +
          `printf '%s\\r' '${progress}'\nsleep 3\nprintf '\\n%s\\n\\n' "${done}"\nsleep 3\nexit 0\n`,
      );
      const job = w.page.locator('.server-hero-job');
      const output = w.page.locator('.server-hero-job-output');
      await waitFor(async () => /^Install running for 0:0[0-1]$/.test((await job.textContent()) ?? ''), 'the running install', 5000, 100);
      expectEqual(await output.count(), 0, 'a line before the program printed one');

      await waitFor(async () => (await output.count()) === 1 && (await output.textContent()) === progress, 'the progress line', 10000, 100);
      expectEqual(await output.getAttribute('title'), progress, 'the title of the progress line');
      // One line, cut with an ellipsis inside the hero's column and the window.
      const fit = await output.evaluate((el) => {
        const box = el.getBoundingClientRect();
        const column = el.closest('.server-hero-content').getBoundingClientRect();
        const style = getComputedStyle(el);
        return {
          cut: el.scrollWidth > el.clientWidth,
          oneLine: box.height < 2 * parseFloat(style.fontSize),
          inside: box.left >= column.left && box.right <= column.right && box.right <= window.innerWidth,
          ellipsis: style.textOverflow,
        };
      });
      expectEqual(fit, { cut: true, oneLine: true, inside: true, ellipsis: 'ellipsis' }, 'how the progress line fits');
      if (!/^Install running for 0:0[2-9]$/.test((await job.textContent()) ?? '')) throw new Error(`the job reads ${await job.textContent()}`);
      await shot(w.page, `steamcmd-output-${at}`);

      await waitFor(async () => (await output.textContent()) === done, 'the last line', 10000, 100);
      await shot(w.page, `steamcmd-output-last-${at}`);
      await waitFor(async () => (await job.count()) === 0, 'the end of the install', 15000);
      expectEqual([await output.count(), await toast(w.page).count()], [0, 0], 'the line and a toast after the end');
    }),
  );

  atBoth(t, 'an artifact host that fails: Download Artifact shows why', async ({ world, viewport, at }) => {
    const peer = await httpsPeer(['changelogs-live.fivem.net', 'runtime.fivem.net']);
    try {
      peer.serve('changelogs-live.fivem.net', '/api/changelog/versions/linux/server', JSON.stringify({ recommended: '7290' }), { type: 'application/json' });
      await withFolder('quilm-e2e-install-', async (dir) => {
        const w = await world({ servers: [installable('fx', 'FX World', 'fivem-artifact', dir)], args: peer.args });
        await signedInAt(w, viewport, '/servers/fx');
        await w.page.getByRole('button', { name: 'Download Artifact' }).click();
        await failedJobShows(w.page, (text) => text.includes('404'), `artifact-failed-${at}`);
      });
    } finally {
      await peer.close();
    }
  });

  atBoth(t, 'a remote-ssh server says it cannot be stopped; its Stop answers that', async ({ world, viewport, at }) => {
    const far = {
      ...catalogueServer('far', 'Far World', './start.sh'),
      launch: { type: 'remote-ssh', command: './start.sh', workdir: '' },
      remote: { host: 'game.example.test', sshPort: 22, sshUser: 'quilm', screenName: 'far' },
    };
    const w = await world({ servers: [far] });
    await signedInAt(w, viewport, '/servers/far');
    const note = w.page.locator('.server-hero-remote-note');
    await waitFor(async () => (await note.textContent()) === REMOTE_REFUSAL, 'the note by the run controls');
    // The monitor cannot see a remote run: an online status as one would bring it.
    await w.pageListens('server-status');
    await w.emit('server-status', { id: 'far', state: 'online', playerCount: 0, maxPlayers: 0 });
    await buttonReads(w.page, 'STOP SERVER', 5000);
    await mainButton(w.page).click();
    await waitFor(async () => (await toast(w.page).count()) === 1, 'the error toast');
    expectEqual(await toastText(w.page), REMOTE_REFUSAL, 'the toast');
    // Nothing was stopped: the controls are those from before the refused stop.
    await buttonReads(w.page, 'STOP SERVER', 5000);
    await shot(w.page, `remote-stop-${at}`);
    let refused = '';
    await w.ipc('restart_server', { id: 'far' }).catch((e) => (refused = e.message));
    expectEqual(refused, `restart_server: ${REMOTE_REFUSAL}`, 'a restart');
  });

  atBoth(t, 'Set Path into a folder that does not exist says what it saved and what can fill it', async ({ world, viewport, at }) =>
    withFolder('quilm-e2e-path-', async (dir) => {
      const w = await world({ servers: [installable('steam', 'Steam World', 'steamcmd', join(dir, 'gone'))] });
      await signedInAt(w, viewport, '/servers/steam');
      const target = join(dir, 'new-world');
      await w.page.getByRole('textbox', { name: 'Install path' }).fill(target);
      await w.page.getByRole('button', { name: 'Set Path' }).click();
      const outcome = w.page.locator('.server-path-outcome');
      await waitFor(async () => (await outcome.count()) === 1, 'the Set Path outcome');
      expectEqual(await outcome.textContent(), `Install path saved: ${target}. No game is there yet; SteamCMD Install can fill it.`, 'the outcome');
      expectEqual(await w.page.getByRole('textbox', { name: 'Install path' }).inputValue(), '', 'the field after the save');
      expectEqual((await w.ipc('get_server', { id: 'steam' })).installPath.linux, target, 'the stored path');
      await shot(w.page, `set-path-${at}`);
    }),
  );

  atBoth(t, 'a player\'s failed connect keeps its sentence and shows the cause under it', async ({ world, viewport, at }) => {
    const peer = await httpsPeer(['github.com']);
    try {
      const mc = {
        ...catalogueServer('mc', 'Block World', '/bin/sleep 600'),
        engine: 'minecraft',
        ports: [{ port: 25565, proto: 'tcp', purpose: 'game' }],
        remote: { host: '192.0.2.20', sshPort: 22, sshUser: 'quilm', screenName: 'mc' },
        modpack: { manifestUrl: 'https://github.com/e2e/missing.json', mrpackUrl: null, curseforgeUrl: null },
      };
      const w = await world({ servers: [mc], args: peer.args });
      await w.playerOfRunningServer('mc');
      await w.page.setViewportSize(viewport);
      await w.open('/servers/mc');
      await buttonReads(w.page, 'CONNECT TO BLOCK WORLD');
      await mainButton(w.page).click();
      await waitFor(async () => (await toast(w.page).count()) === 1, 'the connect toast');
      const detail = (await toast(w.page).locator('.server-launch-error-detail').textContent()) ?? '';
      const text = await toastText(w.page);
      expectEqual(
        [text, detail],
        [
          'Failed to connect. Please try again.Could not read the mod list: HTTP status client error (404 Not Found) for url (https://github.com/e2e/missing.json)',
          'Could not read the mod list: HTTP status client error (404 Not Found) for url (https://github.com/e2e/missing.json)',
        ],
        'the sentence and its cause',
      );
      await shot(w.page, `connect-cause-${at}`);
    } finally {
      await peer.close();
    }
  });

  atBoth(t, 'the console opened or reloaded before the list takes the first server; without one it refuses Send', async ({ world, viewport, at }) => {
    const w = await world({ servers: [catalogueServer('alpha', 'Alpha', '/bin/true'), catalogueServer('bravo', 'Bravo', '/bin/true')] });
    await signedInAt(w, viewport, '/console');
    // The list's first server, in the order list_servers gives.
    const first = (await w.ipc('list_servers'))[0];
    const subtitle = w.page.locator('.console-subtitle');
    for (const round of ['opened', 'reloaded']) {
      if (round === 'reloaded') await w.page.reload();
      await waitFor(async () => (await subtitle.textContent()) === `${first.displayName} · Test`, `the subtitle once ${round}`);
      expectEqual(await w.page.getByRole('combobox', { name: 'Select server' }).inputValue(), first.id, `the select once ${round}`);
    }
    const input = w.page.getByRole('textbox', { name: 'Enter RCON command' });
    await input.fill('list');
    await input.press('Enter');
    await w.page.getByTestId('rcon-transcript').locator('.console-entry').waitFor();
    await shot(w.page, `console-first-${at}`);

    const empty = await world();
    await signedInAt(empty, viewport, '/console');
    await empty.page.getByText('No server selected', { exact: true }).waitFor();
    await empty.page.getByRole('textbox', { name: 'Enter RCON command' }).fill('list');
    await empty.page.getByRole('button', { name: 'Send' }).click();
    expectEqual(await empty.page.getByRole('alert').textContent(), 'No server selected: choose one above to send commands to.', 'the refusal');
    expectEqual(await empty.page.getByTestId('rcon-transcript').locator('.console-entry').count(), 0, 'nothing sent');
    await shot(empty.page, `console-none-${at}`);
  });

  atBoth(t, 'mods: a partial check, a download of one of three updates, Install Mods\' summary', async ({ world, viewport, at }) => {
    const peer = await httpsPeer(['api.modrinth.test', 'cdn.modrinth.test']);
    try {
      const ids = ['alpha', 'beta', 'gamma'];
      for (const id of ids) {
        const bytes = `${id} 2.0.0 jar`;
        const sha512 = createHash('sha512').update(bytes).digest('hex');
        const version = { version_number: '2.0.0', files: [{ url: `https://cdn.modrinth.test/files/${id}.jar`, hashes: { sha512 }, filename: `${id}-2.0.0.jar` }] };
        peer.serve('api.modrinth.test', `/v2/project/${id}/version`, JSON.stringify([version]), { type: 'application/json' });
        peer.serve('cdn.modrinth.test', `/files/${id}.jar`, bytes);
      }
      peer.serve('api.modrinth.test', '/v2/project/broken/version', JSON.stringify({ error: 'boom' }), { status: 500, type: 'application/json' });
      const mod = (id, name) => ({ id, name, type: 'mod', source: 'modrinth', enabled: true, version: '1.0.0', mandatory: false, category: 'mod' });
      const modded = {
        ...catalogueServer('modded', 'Modded World', '/bin/sleep 600'),
        engine: 'minecraft',
        mods: [mod('alpha', 'Alpha'), mod('beta', 'Beta'), mod('gamma', 'Gamma'), mod('broken', 'Broken')],
      };
      const w = await world({ servers: [modded], args: peer.args, env: { MODRINTH_API_BASE: 'https://api.modrinth.test' } });
      await signedInAt(w, viewport, '/servers/modded/mods');
      const page = w.page;
      await page.getByRole('row', { name: 'Alpha' }).waitFor();
      const marked = () =>
        page.locator('[role=row]').evaluateAll((rows) => rows.filter((r) => r.textContent.includes('UPDATE')).map((r) => r.getAttribute('aria-label')));
      const alert = page.getByRole('alert');

      await page.getByRole('button', { name: 'Check Updates' }).click();
      await waitFor(async () => (await alert.count()) === 1, 'the partial check', 30000);
      expectEqual(await alert.textContent(), 'Could not check 1 mod: Broken (HTTP 500)', 'the failed lookup');
      expectEqual(await marked(), ['Alpha', 'Beta', 'Gamma'], 'the updates found');
      expectEqual(await page.locator('.mods-subtitle').textContent(), 'Modded World · 4/4 enabled· 3 updates available', 'the subtitle');
      expectEqual(await page.getByText('All mods are up to date.').count(), 0, 'no all-clear');
      await shot(page, `mods-check-${at}`);

      await page.getByRole('row', { name: 'Beta' }).getByTitle('Download from Modrinth').click();
      await waitFor(async () => JSON.stringify(await marked()) === JSON.stringify(['Alpha', 'Gamma']), 'the marks after one download', 30000);
      const clientMods = join(w.home, '.minecraft', 'mods');
      if (!existsSync(join(clientMods, 'beta-2.0.0.jar'))) throw new Error('beta-2.0.0.jar was not written');
      expectEqual(await page.getByText('All mods are up to date.').count(), 0, 'no all-clear with two still due');
      await shot(page, `mods-download-${at}`);

      await page.getByRole('button', { name: 'Install Mods' }).click();
      await waitFor(async () => (await page.getByRole('button', { name: 'Install Mods' }).count()) === 1 && (await alert.count()) === 1, 'the install', 60000);
      expectEqual(
        await alert.textContent(),
        `Installed 3 mods, 1 failed: Broken (Modrinth response is not an array). Client mods went to ${clientMods}.`,
        'the summary',
      );
      expectEqual(await marked(), [], 'the marks after the install');
      for (const id of ids) if (!existsSync(join(clientMods, `${id}-2.0.0.jar`))) throw new Error(`${id}-2.0.0.jar was not written`);
      await shot(page, `mods-install-${at}`);
    } finally {
      await peer.close();
    }
  });

  atBoth(t, 'a card, the server page, the dashboard and the title bar show one state word', async ({ world, viewport, at }) => {
    const w = await world({
      servers: [catalogueServer('crash', 'Crash World', "/bin/sh -c 'exit 3'"), catalogueServer('idle', 'Idle World', '/bin/true')],
    });
    w.seedSession();
    await w.ipc('launch_server', { id: 'crash' });
    await waitFor(async () => (await stateOf(w, 'crash')) === 'crashed', 'the crash');
    await statesAgree(w, viewport, { crash: ['Crash World', 'Crashed'], idle: ['Idle World', 'Unknown'] }, `states-${at}`);
  });

  atBoth(t, 'a server that crashed while no launcher ran reads crashed everywhere, with RESTART', async ({ world, viewport, at }) => {
    const w = await world({ servers: [catalogueServer('late', 'Late World', "/bin/sh -c 'sleep 2; exit 3'")] });
    w.seedSession();
    await w.ipc('launch_server', { id: 'late' });
    await waitFor(async () => (await stateOf(w, 'late')) === 'online', 'the run');
    await w.restart('SIGKILL');
    await new Promise((ok) => setTimeout(ok, 3000));
    await waitFor(async () => (await stateOf(w, 'late')) === 'crashed', 'crashed after the restart', 15000);
    await statesAgree(w, viewport, { late: ['Late World', 'Crashed'] }, `restart-crashed-${at}`);
  });

  atBoth(t, 'no server count while the list loads', async ({ world, viewport }) => {
    const w = await world({ servers: [catalogueServer('alpha', 'Alpha', '/bin/true')] });
    w.seedSession();
    await w.page.setViewportSize(viewport);
    let release;
    const held = new Promise((ok) => (release = ok));
    await w.page.route('**/ipc', async (route) => {
      if (JSON.parse(route.request().postData() ?? '{}').cmd === 'list_servers') await held;
      await route.continue();
    });
    await w.open('/');
    await w.page.getByText('Loading worlds').waitFor();
    const subtitle = w.page.getByTestId('worlds-subtitle');
    expectEqual((await subtitle.textContent()).trim(), '', 'the subtitle while loading');
    release();
    await waitFor(async () => (await subtitle.textContent()) === '1 servers · all offline', 'the count once loaded');
  });

  atBoth(t, 'the title-bar strip shows only whole buttons, also when scrolled', async ({ world, viewport, at }) => {
    const many = Array.from({ length: 16 }, (_, i) => catalogueServer(`s${i}`, `Server ${String(i).padStart(2, '0')}`, '/bin/true'));
    const w = await world({ servers: many });
    await signedInAt(w, viewport, '/');
    const strip = w.page.locator('.topnav-servers');
    await waitFor(async () => (await strip.locator('.topnav-server-btn').count()) === 16, 'the strip');
    const cut = () =>
      strip.evaluate((el) => {
        const box = el.getBoundingClientRect();
        return [...el.querySelectorAll('.topnav-server-btn')]
          .map((b) => ({ name: b.getAttribute('aria-label'), r: b.getBoundingClientRect() }))
          .filter(({ r }) => r.right > box.left + 0.5 && r.left < box.right - 0.5 && (r.left < box.left - 0.5 || r.right > box.right + 0.5))
          .map(({ name }) => name);
      });
    // Let the resize observer settle the strip's width.
    await w.page.waitForTimeout(300);
    expectEqual(await cut(), [], 'buttons cut at rest');
    await shot(w.page, `strip-${at}`);
    const box = await strip.boundingBox();
    await w.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 3; i++) {
      await w.page.mouse.wheel(0, 100);
      await w.page.waitForTimeout(400);
      expectEqual(await cut(), [], `buttons cut after wheel turn ${i + 1}`);
    }
    // The host figures take room beside the strip once a sample is there (from 1024 px).
    await w.pageListens('system-metrics');
    await w.emit('system-metrics', { cpuPercent: 12, ramUsedMb: 4400, ramTotalMb: 16000, diskUsedGb: 10, diskTotalGb: 100, timestamp: 1 });
    if (viewport.width >= 1024) await w.page.getByTestId('host-metrics').waitFor();
    await w.page.waitForTimeout(300);
    expectEqual(await cut(), [], 'buttons cut beside the host figures');
  });
}

// Home card, server page, dashboard row and title-bar button of each server ({id: [name, word]}) read
// its word; the title bar's dot is drawn for online and crashed only.
async function statesAgree(w, viewport, servers, shotName) {
  const page = w.page;
  await page.setViewportSize(viewport);
  await w.open('/');
  for (const [id, [name, word]] of Object.entries(servers)) {
    const status = page.locator('.world-card').filter({ hasText: name }).locator('.world-card-status');
    await waitFor(async () => (await status.textContent()) === word, `the card of ${id}`);
    expectEqual(await status.getByRole('img').getAttribute('title'), word, `the card dot of ${id}`);
    const dot = page.getByRole('button', { name, exact: true }).locator('.topnav-crashed-dot, .topnav-online-dot');
    expectEqual(await dot.count() ? await dot.getAttribute('title') : null, word === 'Crashed' ? 'Crashed' : null, `the title-bar dot of ${id}`);
  }
  await shot(page, `${shotName}-home`);
  await w.open('/dashboard');
  for (const [id, [name, word]] of Object.entries(servers)) {
    const dot = page.getByRole('row').filter({ hasText: name }).getByRole('img');
    await waitFor(async () => (await dot.getAttribute('title')) === word, `the dashboard dot of ${id}`);
  }
  await shot(page, `${shotName}-dashboard`);
  for (const [id, [, word]] of Object.entries(servers)) {
    await w.open(`/servers/${id}`);
    const status = page.locator('.server-hero-status');
    await waitFor(async () => (await status.textContent()) === word, `the server page of ${id}`);
    expectEqual(await status.getByRole('img').getAttribute('title'), word, `the hero dot of ${id}`);
    if (word === 'Crashed') await buttonReads(page, 'RESTART', 5000);
  }
  await shot(page, `${shotName}-server`);
}
