// The remote console against the real back end: a loopback Source RCON peer, and the console lines of a
// real catalogue process.
import { createServer } from 'node:net';

import { catalogueServer, expectEqual, pickServer, waitFor } from '../harness.mjs';

export const title = 'remote console';

// Source RCON packets: size, id, type (little-endian 32-bit), body, two NUL bytes.
function packet(id, type, body) {
  const text = Buffer.from(body, 'utf8');
  const out = Buffer.alloc(14 + text.length);
  out.writeInt32LE(10 + text.length, 0);
  out.writeInt32LE(id, 4);
  out.writeInt32LE(type, 8);
  text.copy(out, 12);
  return out;
}

// A Source RCON peer on loopback: `password` signs in, `replies` answers commands by name, and the empty
// packet a client sends after its command comes back, which ends the answer, as a Source server does.
async function rconPeer(password, replies) {
  const seen = [];
  const server = createServer((socket) => {
    let pending = Buffer.alloc(0);
    socket.on('error', () => {});
    socket.on('data', (data) => {
      pending = Buffer.concat([pending, data]);
      while (pending.length >= 4 && pending.length >= 4 + pending.readInt32LE(0)) {
        const size = pending.readInt32LE(0);
        const id = pending.readInt32LE(4);
        const type = pending.readInt32LE(8);
        const body = pending.subarray(12, 4 + size - 2).toString('utf8');
        pending = pending.subarray(4 + size);
        seen.push({ type, body });
        if (type === 3) {
          socket.write(Buffer.concat([packet(id, 0, ''), packet(body === password ? id : -1, 2, '')]));
        } else if (type === 2) {
          socket.write(packet(id, 0, replies[body] ?? `Unknown command: ${body}`));
        } else if (type === 0) {
          socket.write(packet(id, 0, ''));
        }
      }
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { port: server.address().port, seen, close: () => new Promise((ok) => server.close(ok)) };
}

function withRcon(record, port) {
  return { ...record, rcon: { port, protocol: 'source-rcon', txAdminPort: null } };
}

const entries = (page) =>
  page.locator('.console-entry').evaluateAll((els) =>
    els.map((e) => ({
      cmd: e.querySelector('.console-cmd').textContent,
      response: e.querySelector('.console-response').textContent,
      error: e.querySelector('.console-response').classList.contains('error'),
    })),
  );

export default function (t) {
  t.check('RCON with the password saved in Settings: a reply, an empty reply, then a wrong password', async ({ world }) => {
    const peer = await rconPeer('hunter2', { list: 'There are 0 of a max of 20 players online', 'save-all': '' });
    try {
      const w = await world({ servers: [withRcon(catalogueServer('rcon-srv', 'Survival', '/bin/sleep 60'), peer.port)] });
      w.seedSession();
      await w.open('/settings');
      const rcon = w.page.getByRole('region', { name: 'RCON Credentials' });
      await pickServer(rcon, 'Survival');
      await rcon.getByLabel('RCON password').fill('hunter2');
      await rcon.getByRole('button', { name: 'Save' }).click();
      await rcon.getByRole('button', { name: 'Saved!' }).waitFor();

      await w.open('/servers/rcon-srv/console');
      await w.page.getByText('Survival · Test').waitFor();
      const input = w.page.getByRole('textbox', { name: 'Enter RCON command' });
      for (const command of ['list', 'save-all']) {
        await input.fill(command);
        await input.press('Enter');
        await waitFor(async () => (await entries(w.page)).length === (command === 'list' ? 1 : 2), `the reply to ${command}`);
      }
      await w.ipc('save_rcon_password', { serverId: 'rcon-srv', password: 'wrong' });
      await input.fill('list');
      await w.page.getByRole('button', { name: 'Send' }).click();
      await waitFor(async () => (await entries(w.page)).length === 3, 'the third entry');
      expectEqual(
        await entries(w.page),
        [
          { cmd: '❯ list', response: 'There are 0 of a max of 20 players online', error: false },
          { cmd: '❯ save-all', response: '(no output)', error: false },
          { cmd: '❯ list', response: 'RCON authentication failed: wrong password', error: true },
        ],
        'transcript',
      );
      expectEqual(
        peer.seen.map((p) => `${p.type} ${p.body}`),
        ['3 hunter2', '2 list', '0 ', '3 hunter2', '2 save-all', '0 ', '3 wrong'],
        'packets the peer read',
      );
      await input.press('ArrowUp');
      expectEqual(await input.inputValue(), 'list', 'ArrowUp recalls the last command');
      expectEqual(w.sql("SELECT COUNT(*) FROM audit_log WHERE action = 'rcon_command'"), '3', 'audit rows');
    } finally {
      await peer.close();
    }
  });

  t.check("a real process's stored lines, then its live output; standard error only after Reload", async ({ world }) => {
    const talker =
      "/bin/sh -c 'echo boot done; sleep 1; echo oops on stderr >&2; sleep 1; i=0; while true; do i=$((i+1)); echo \"tick $i WARN\"; echo \"err $i\" >&2; sleep 0.5; done'";
    const w = await world({ servers: [catalogueServer('talker', 'Talker', talker)] });
    w.seedSession();
    await w.ipc('launch_server', { id: 'talker' });
    await waitFor(() => Number(w.sql("SELECT COUNT(*) FROM server_logs WHERE server_id = 'talker'")) >= 4, 'stored lines');
    await w.open('/servers/talker/console');
    await w.page.getByRole('button', { name: 'Logs' }).click();
    const view = w.page.getByTestId('log-view');
    await view.locator('.log-line').first().waitFor();
    const lines = () =>
      view.locator('.log-line').evaluateAll((els) =>
        els.map((e) => ({ level: e.querySelector('.log-level').textContent, message: e.querySelector('.log-msg').textContent })),
      );
    const stored = await lines();
    expectEqual(stored.slice(0, 2), [{ level: 'INFO', message: 'boot done' }, { level: 'ERRO', message: 'oops on stderr' }], 'oldest stored lines');
    const ticks = (list) => list.filter((l) => l.message.startsWith('tick ')).map((l) => Number(l.message.split(' ')[1]));
    const lastStored = Math.max(...ticks(stored));

    await w.pageListens('server-log-talker');
    await waitFor(async () => Math.max(...ticks(await lines())) >= lastStored + 2, 'live lines');
    const live = (await lines()).slice(stored.length);
    expectEqual([...new Set(live.map((l) => l.level))], ['WARN'], 'levels of live lines');
    expectEqual(live.some((l) => l.message.startsWith('err ')), false, 'standard error pushed live');
    const time = await view.locator('.log-ts').first().textContent();
    if (!/^\d\d:\d\d:\d\d$/.test(time)) throw new Error(`time ${JSON.stringify(time)}`);

    await w.page.getByRole('button', { name: 'Reload' }).click();
    await waitFor(async () => (await lines()).some((l) => l.message === `err ${lastStored + 1}`), 'standard error after Reload');
  });
}
