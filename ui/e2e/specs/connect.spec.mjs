// A player's connect to a Minecraft server through the real command: the client mod pack comes from a
// loopback HTTPS peer standing in for GitHub and Modrinth's CDN, is installed into the player's mods
// folder, then the mod sync runs and the deep link is opened (in /shell-log). A pack file no source can
// deliver opens the manual-download dialog instead and nothing is launched, until the file is fetched by
// hand into Downloads.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { catalogueServer, expectEqual, mainButton, waitFor } from '../harness.mjs';
import { httpsPeer } from '../peers.mjs';

export const title = 'connect';

const PACK_URL = 'https://github.com/e2e/pack.json';
const sha512 = (bytes) => createHash('sha512').update(bytes).digest('hex');

const packFile = (path, bytes, source) => ({ path, name: `${path} name`, size: Buffer.byteLength(bytes), sha512: sha512(bytes), ...source });

const pack = (files) => ({
  format: 1,
  id: 'e2e-pack',
  name: 'E2E Pack',
  version: '1.0.0',
  minecraft: '1.21.1',
  loader: { name: 'fabric', version: '0.16.5' },
  bundle: null,
  files,
});

const minecraftServer = () => ({
  ...catalogueServer('mc', 'Block World', '/bin/sleep 600'),
  engine: 'minecraft',
  ports: [
    { port: 25575, proto: 'tcp', purpose: 'rcon' },
    { port: 25565, proto: 'tcp', purpose: 'game' },
  ],
  remote: { host: ' 192.0.2.20 ', sshPort: 22, sshUser: 'quilm', screenName: 'mc' },
  modpack: { manifestUrl: PACK_URL, mrpackUrl: null, curseforgeUrl: null },
  mods: [{ id: 'lithium', name: 'Lithium', type: 'mod', source: 'modrinth', enabled: true, version: null, mandatory: false, category: 'mod' }],
});

// The server runs (launched by an operator), then a player without "mods.download" opens its page.
async function playerOnServerPage(world, peer) {
  const w = await world({ servers: [minecraftServer()], args: peer.args });
  await w.playerOfRunningServer('mc');
  await w.open('/servers/mc');
  const button = mainButton(w.page);
  await waitFor(async () => (await button.textContent()) === 'CONNECT TO BLOCK WORLD', 'the connect button', 30000);
  return { w, button };
}

const openedUrls = async (w) => (await w.shellLog()).filter((e) => e.op === 'opener.open_url').map((e) => e.args.url);

export default function (t) {
  t.check('the pack is installed, the mod sync runs, then the deep link opens', async ({ world }) => {
    const peer = await httpsPeer(['github.com', 'cdn.modrinth.com']);
    try {
      const jar = 'sodium jar bytes';
      peer.serve('cdn.modrinth.com', '/data/sodium.jar', jar);
      peer.serve(
        'github.com',
        '/e2e/pack.json',
        JSON.stringify(pack([packFile('mods/sodium.jar', jar, { modrinth: { project: 'sodium', version: '1', url: 'https://cdn.modrinth.com/data/sodium.jar' } })])),
        { type: 'application/json' },
      );
      const { w, button } = await playerOnServerPage(world, peer);
      const progress = await w.recordEvents('quilm:mod-install-progress');
      try {
        await button.click();
        const url = 'minecraft://192.0.2.20:25565';
        await waitFor(async () => (await openedUrls(w)).includes(url), 'the deep link opened', 30000);
        expectEqual(await openedUrls(w), [url], 'links opened');
        expectEqual(readFileSync(join(w.home, '.minecraft', 'mods', 'sodium.jar'), 'utf8'), jar, 'the installed file');
        expectEqual(peer.requests, ['github.com/e2e/pack.json', 'cdn.modrinth.com/data/sodium.jar'], 'peer requests');
        await waitFor(() => progress.seen.length >= 4, 'the progress events');
        expectEqual(
          // The pack pass has no "message"; the mod sync's is null but in "error".
          progress.seen.map((e) => `${e.modId} ${e.current}/${e.total} ${e.state}${'message' in e ? `: ${e.message}` : ''}`),
          [
            'mods/sodium.jar 1/1 downloading',
            'mods/sodium.jar 1/1 done',
            'lithium 1/1 downloading: null',
            'lithium 1/1 error: Permission denied: mods.download',
          ],
          'the pack pass, then the mod sync',
        );
        await waitFor(async () => (await button.textContent()) === 'CONNECT TO BLOCK WORLD', 'the button after the connect');
        expectEqual(await w.page.getByRole('alert').count(), 0, 'no error line');
      } finally {
        progress.close();
      }
    } finally {
      await peer.close();
    }
  });

  t.check('a file no source delivers opens the manual-download dialog; taken from Downloads, the connect goes on', async ({ world }) => {
    const peer = await httpsPeer(['github.com', 'cdn.modrinth.com']);
    try {
      peer.serve(
        'github.com',
        '/e2e/pack.json',
        JSON.stringify(pack([packFile('mods/gone.jar', 'gone', { modrinth: { project: 'gone-mod', version: '1', url: 'https://cdn.modrinth.com/data/gone.jar' } })])),
        { type: 'application/json' },
      );
      const { w, button } = await playerOnServerPage(world, peer);
      await button.click();
      const dialog = w.page.getByRole('dialog');
      await dialog.getByText('Download these yourself').waitFor({ timeout: 30000 });
      await dialog.getByText('mods/gone.jar name').waitFor();
      expectEqual(await openedUrls(w), [], 'no link opened');
      expectEqual(existsSync(join(w.home, '.minecraft', 'mods', 'gone.jar')), false, 'nothing written');
      await dialog.getByRole('button', { name: 'Open page' }).click();
      await waitFor(async () => (await openedUrls(w)).includes('https://modrinth.com/project/gone-mod'), 'the Modrinth page opened');

      // The file fetched by hand into Downloads: Check Downloads takes it and connects again.
      mkdirSync(join(w.home, 'Downloads'));
      writeFileSync(join(w.home, 'Downloads', 'gone.jar'), 'gone');
      await dialog.getByRole('button', { name: 'Check Downloads' }).click();
      await dialog.waitFor({ state: 'detached' });
      await waitFor(async () => (await openedUrls(w)).includes('minecraft://192.0.2.20:25565'), 'the deep link opened', 30000);
      expectEqual(readFileSync(join(w.home, '.minecraft', 'mods', 'gone.jar'), 'utf8'), 'gone', 'the imported file');
    } finally {
      await peer.close();
    }
  });
}
