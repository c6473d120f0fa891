// The mod manager on a catalogue server with required and optional mods: section labels, "REQ", a toggle
// stored in mod_state, and the check, install and download paths against an unreachable Modrinth API,
// whose failures are shown per mod.
import { catalogueServer, expectEqual, waitFor } from '../harness.mjs';

export const title = 'mods';

const modEntry = (id, name, fields = {}) => ({
  id,
  name,
  type: 'mod',
  source: 'modrinth',
  enabled: true,
  version: '1.0.0',
  mandatory: false,
  category: 'mod',
  ...fields,
});

const moddedServer = () => ({
  ...catalogueServer('modded', 'Modded Server', '/bin/sleep 600'),
  mods: [
    modEntry('fabric-api', 'Fabric API', { type: 'framework', mandatory: true }),
    modEntry('lithium', 'Lithium', { mandatory: true }),
    modEntry('sodium-extra', 'Sodium Extra'),
    modEntry('faithful', 'Faithful', { type: 'resource-pack', source: 'curseforge', enabled: false, category: 'resource-pack', version: null }),
  ],
});

const subtitle = (page) => page.locator('.mods-subtitle').textContent();
const banner = (page) => page.getByRole('alert');

async function openMods(w, path) {
  w.seedSession();
  await w.open(path);
  await w.page.getByRole('row', { name: 'Fabric API' }).waitFor();
}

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

  t.check('labels, "REQ" and a toggle stored in mod_state', async ({ world }) => {
    const w = await world({ servers: [moddedServer(), catalogueServer('plain', 'Plain Server', '/bin/sleep 600')] });
    await openMods(w, '/servers/modded/mods');
    expectEqual(await subtitle(w.page), 'Modded Server · 3/4 enabled', 'subtitle');
    const table = w.page.getByRole('table', { name: 'Mods' });
    const order = await table.locator(':scope > *').evaluateAll((els) => els.map((el) => el.getAttribute('aria-label') ?? el.textContent));
    expectEqual(order.slice(1), ['Required', 'Fabric API', 'Lithium', 'Optional: Resource Packs & Extras', 'Sodium Extra', 'Faithful'], 'rows');
    for (const name of ['Fabric API', 'Lithium']) {
      const row = w.page.getByRole('row', { name });
      expectEqual([await row.getByText('REQ').count(), await row.getByRole('switch').count()], [1, 0], `${name} column`);
    }
    expectEqual(await w.page.getByRole('row', { name: 'Faithful' }).getByTitle('Download from Modrinth').count(), 0, 'no download off Modrinth');

    await w.page.getByRole('row', { name: 'Sodium Extra' }).getByRole('switch').click();
    await waitFor(async () => (await subtitle(w.page)) === 'Modded Server · 2/4 enabled', 'the subtitle after the toggle');
    expectEqual(w.sql("SELECT enabled FROM mod_state WHERE server_id = 'modded' AND mod_id = 'sodium-extra'"), '0', 'stored state');

    await w.open('/servers/modded/mods');
    await w.page.getByRole('row', { name: 'Fabric API' }).waitFor();
    expectEqual(await w.page.getByRole('row', { name: 'Sodium Extra' }).getByRole('switch').getAttribute('aria-checked'), 'false', 'after a reload');

    await w.page.getByRole('combobox', { name: 'Filter mods' }).selectOption('plain');
    await w.page.getByText('No mods configured').waitFor();
    expectEqual(await subtitle(w.page), 'Plain Server · 0/0 enabled', 'the other server');
  });

  t.check('check, install and download against an unreachable Modrinth API', async ({ world }) => {
    const w = await world({ servers: [moddedServer()] });
    await openMods(w, '/mods');

    // No lookup succeeded: no all-clear, but each mod that could not be checked and why.
    await w.page.getByRole('button', { name: 'Check Updates' }).click();
    const refused = (id) => `Modrinth API request failed: error sending request for url (http://127.0.0.1:9/v2/project/${id}/version?limit=1)`;
    const each = `Fabric API (${refused('fabric-api')}); Lithium (${refused('lithium')}); Sodium Extra (${refused('sodium-extra')})`;
    await waitFor(async () => (await banner(w.page).textContent()) === `Could not check 3 mods: ${each}`, 'the failed check', 40000);
    expectEqual(await w.page.getByText('All mods are up to date.').count(), 0, 'no all-clear after a failed check');

    // Every download failed: each failure, not the hint for servers without Modrinth mods.
    await w.page.getByRole('button', { name: 'Install Mods' }).click();
    await waitFor(
      async () => (await w.page.getByRole('button', { name: 'Install Mods' }).isEnabled()) && (await banner(w.page).textContent()).startsWith('Installed 0 mods'),
      'the failed install',
      60000,
    );
    expectEqual(await banner(w.page).textContent(), `Installed 0 mods, 3 failed: ${each}.`, 'the failures');

    await w.page.getByRole('row', { name: 'Lithium' }).getByTitle('Download from Modrinth').click();
    await waitFor(
      async () => (await banner(w.page).textContent()).startsWith('Modrinth API request failed: '),
      'the download failure',
      40000,
    );
    expectEqual(await w.page.getByText('All mods are up to date.').count(), 0, 'no all-clear under an error');
  });
}
