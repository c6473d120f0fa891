// A server outlives quilm-headless, whether it is killed, ended or closed, and the next one takes it over:
// the page shows it running, the lines it printed meanwhile are in its console, a second launch is
// refused and the stop reaches it.
import { catalogueServer, expectEqual, mainButton, stateOf, waitFor } from '../harness.mjs';

export const title = 'servers outlive the launcher';

// The shell loop of a start script that ends on its first failed console write.
const TICKER = `/bin/sh -c 'i=0; while echo "tick $i"; do i=$((i+1)); sleep 0.1; done'`;

// The numbers of the stored "tick N" lines, in order.
async function storedTicks(w) {
  const lines = await w.ipc('get_server_logs', { serverId: 'ticker', limit: 5000 });
  return lines.map((l) => Number(l.message.replace('tick ', ''))).sort((a, b) => a - b);
}

export default function (t) {
  t.check('a ticking server runs on through SIGKILL and SIGTERM of its launcher and is taken over', async ({ world }) => {
    const w = await world({ servers: [catalogueServer('ticker', 'Ticker', TICKER)] });
    w.seedSession();
    await w.ipc('launch_server', { id: 'ticker' });
    await waitFor(async () => (await stateOf(w, 'ticker')) === 'online', 'the ticker runs');
    for (const signal of ['SIGKILL', 'SIGTERM']) {
      await w.restart(signal);
      await new Promise((ok) => setTimeout(ok, 1500));
      expectEqual(await stateOf(w, 'ticker'), 'online', `after ${signal}, the next launcher's state`);
      await w.open('/servers/ticker');
      await waitFor(async () => (await mainButton(w.page).textContent()) === 'STOP SERVER', 'STOP SERVER');
    }
    const ticks = await storedTicks(w);
    if (ticks.length < 20) throw new Error(`only ${ticks.length} ticks stored`);
    ticks.forEach((n, i) => {
      if (n !== i) throw new Error(`tick ${i} missing from the console (found ${n})`);
    });
    let refused = '';
    await w.ipc('launch_server', { id: 'ticker' }).catch((e) => (refused = e.message));
    expectEqual(refused, "launch_server: Server 'ticker' is already running", 'a second launch');
    await w.ipc('stop_server', { id: 'ticker' });
    expectEqual(await stateOf(w, 'ticker'), 'offline', 'after the stop');
    const row = await waitFor(() => w.sql("SELECT status || ' ' || (exit_code IS NOT NULL) FROM processes WHERE stopped_at IS NOT NULL"), 'the closed row');
    expectEqual(row, 'offline 1', 'the run history');
  });
}
