// The self-update toast against a signed feed on a loopback HTTPS peer: a newer version is offered and
// installed over quilm-headless's --update-target, then the restart is asked for (in /shell-log); a bad
// signature shows its banner and leaves the target as it was; the running version gets no toast.
// A fresh minisign key signs each run's downloads.
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { expectEqual, waitFor } from '../harness.mjs';
import { httpsPeer, minisignKey } from '../peers.mjs';

export const title = 'self-update';

const HOST = 'updates.example.org';
const RUNNING = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../../config/app.json'), 'utf8')).version;
const OLD_BINARY = '#!/bin/sh\necho old quilm\n';
const NEW_BINARY = '#!/bin/sh\necho new quilm\n'.repeat(2000);

const feed = (version, signature) => ({
  version,
  notes: 'Faster and calmer',
  pub_date: '2026-12-01T00:00:00Z',
  platforms: { 'linux-x86_64': { url: `https://${HOST}/quilm-${version}`, signature: Buffer.from(signature).toString('base64') } },
});

// A signed-in world whose updater reads the peer's feed. With `target`, an executable of the old bytes
// (mode 0644) in a folder of its own is what an install replaces; without, installs are only recorded.
async function updaterWorld(world, version, { signedBytes = NEW_BINARY, target = false } = {}) {
  const peer = await httpsPeer([HOST]);
  const key = minisignKey();
  const binDir = target ? mkdtempSync(join(tmpdir(), 'quilm-e2e-bin-')) : null;
  const cleanup = async () => {
    await peer.close();
    key.remove();
    if (binDir) rmSync(binDir, { recursive: true, force: true });
  };
  try {
    peer.serve(HOST, `/quilm-${version}`, NEW_BINARY);
    peer.serve(HOST, '/latest.json', JSON.stringify(feed(version, key.sign(signedBytes))), { type: 'application/json' });
    const args = [...peer.args, '--update-endpoint', `https://${HOST}/latest.json`, '--update-pubkey', key.publicFile];
    const executable = binDir ? join(binDir, 'quilm') : null;
    if (executable) {
      writeFileSync(executable, OLD_BINARY, { mode: 0o644 });
      args.push('--update-target', executable);
    }
    const w = await world({ args });
    w.seedSession();
    return { w, peer, cleanup, target: executable };
  } catch (e) {
    await cleanup();
    throw e;
  }
}

const toast = (page) => page.getByRole('alertdialog', { name: 'QUILM update available' });

export default function (t) {
  t.check('a newer version is offered and installed, then the restart is asked for', async ({ world }) => {
    const { w, cleanup } = await updaterWorld(world, '9.9.9');
    try {
      await w.open('/');
      const card = toast(w.page);
      await card.waitFor();
      expectEqual(await card.locator('.upd-title').textContent(), 'Update available: v9.9.9', 'title');
      expectEqual(await card.locator('.upd-sub').textContent(), `You are on v${RUNNING}. Install to get the latest QUILM.`, 'subtitle');
      await card.getByRole('button', { name: 'Install & Restart' }).click();
      await waitFor(async () => (await w.shellLog()).some((e) => e.op === 'process.restart'), 'the restart asked for', 20000);
      const log = (await w.shellLog()).filter((e) => e.op === 'updater.download_and_install' || e.op === 'process.restart');
      expectEqual(log.map((e) => e.op), ['updater.download_and_install', 'process.restart'], 'verified install, then the restart');
      expectEqual(log[0].args.version, '9.9.9', 'the installed version');
    } finally {
      await cleanup();
    }
  });

  t.check('with a target, the install replaces it with the signed file, mode 0755', async ({ world }) => {
    const { w, cleanup, target } = await updaterWorld(world, '9.9.9', { target: true });
    try {
      await w.open('/');
      await toast(w.page).getByRole('button', { name: 'Install & Restart' }).click();
      await waitFor(async () => (await w.shellLog()).some((e) => e.op === 'process.restart'), 'the restart asked for', 20000);
      expectEqual(readFileSync(target, 'utf8'), NEW_BINARY, 'the new executable');
      expectEqual((statSync(target).mode & 0o777).toString(8), '755', 'mode');
      expectEqual(readdirSync(dirname(target)), ['quilm'], 'no temporary file left');
    } finally {
      await cleanup();
    }
  });

  t.check('a bad signature shows its banner and keeps the old executable', async ({ world }) => {
    const { w, cleanup, target } = await updaterWorld(world, '9.9.9', { signedBytes: 'other bytes', target: true });
    try {
      await w.open('/');
      const card = toast(w.page);
      await card.getByRole('button', { name: 'Install & Restart' }).click();
      const banner = card.getByRole('alert');
      await banner.waitFor({ timeout: 20000 });
      const text = await banner.textContent();
      if (!text.startsWith("the update's signature was refused: ")) throw new Error(`banner: ${text}`);
      await card.getByRole('button', { name: 'Retry install' }).waitFor();
      await card.getByRole('button', { name: 'Later' }).waitFor();
      expectEqual(readFileSync(target, 'utf8'), OLD_BINARY, 'the old executable');
      expectEqual(readdirSync(dirname(target)), ['quilm'], 'no temporary file left');
      expectEqual((await w.shellLog()).some((e) => e.op === 'process.restart'), false, 'no restart');
    } finally {
      await cleanup();
    }
  });

  t.check(`the running version (${RUNNING}) gets no toast`, async ({ world }) => {
    const { w, peer, cleanup } = await updaterWorld(world, RUNNING);
    try {
      await w.open('/');
      await waitFor(() => peer.requests.includes(`${HOST}/latest.json`), 'the feed asked');
      await new Promise((r) => setTimeout(r, 1500));
      expectEqual(await toast(w.page).count(), 0, 'toasts');
      expectEqual(peer.requests, [`${HOST}/latest.json`], 'nothing downloaded');
    } finally {
      await cleanup();
    }
  });
}
