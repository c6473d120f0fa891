// The page's ground: embedded assets, the command channel, the grant, the event stream, the security policy.
import { expectEqual } from '../harness.mjs';

export const title = 'shell';

export default function (t) {
  t.check('the page loads from the embedded assets in the base colour', async ({ world }) => {
    const w = await world();
    const response = await w.open('/');
    if (!response.headers()['content-security-policy']?.startsWith("default-src 'self'"))
      throw new Error('no security policy on the page');
    expectEqual(await w.page.title(), 'QUILM', 'title');
    expectEqual(await w.page.locator('#root').count(), 1, 'root container');
    const colour = await w.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expectEqual(colour, 'rgb(6, 7, 10)', 'body background');
  });

  t.check('a client route reloads into the page', async ({ world }) => {
    const w = await world();
    await w.open('/servers/minecraft-main');
    expectEqual(await w.page.title(), 'QUILM', 'title');
    await w.page.waitForSelector('#root > *');
  });

  t.check('a command through quilm-headless reaches the dispatcher', async ({ world }) => {
    const w = await world();
    const unknown = await w.post('/ipc', { cmd: 'no_such_command', args: {} });
    expectEqual(unknown, { status: 200, body: { ok: false, error: 'Command no_such_command not found' } }, 'unknown');
    const user = await w.post('/ipc', { cmd: 'get_current_user', args: {} });
    expectEqual(user.status, 200, 'status');
    if (user.body.ok) expectEqual(user.body.value, null, 'nobody is signed in');
    else if (typeof user.body.error !== 'string') throw new Error(`bad answer ${JSON.stringify(user.body)}`);
  });

  t.check('operations outside the grant are refused, others recorded', async ({ world }) => {
    const w = await world();
    expectEqual(await w.shell('fs.read_file', { path: '/etc/passwd' }), { ok: false, error: 'fs.read_file not allowed' }, 'file system');
    expectEqual(await w.shell('http.fetch', { url: 'https://example.com' }), { ok: false, error: 'http.fetch not allowed' }, 'http');
    expectEqual(
      await w.shell('opener.open_url', { url: 'file:///etc/passwd' }),
      { ok: false, error: 'Not allowed to open url file:///etc/passwd' },
      'file url',
    );
    expectEqual(await w.shell('window.minimize'), { ok: true, value: null }, 'minimize');
    expectEqual((await w.shellLog()).at(-1), { op: 'window.minimize', args: {} }, 'last recorded operation');
  });

  t.check('events arrive over the event stream', async ({ world }) => {
    const w = await world();
    await w.open('/');
    const received = w.page.evaluate(
      (token) =>
        new Promise((ok, fail) => {
          const source = new EventSource(`/events?token=${token}`);
          setTimeout(() => fail(new Error('no event')), 8000);
          source.onopen = async () => {
            await fetch('/shell', {
              method: 'POST',
              headers: { Authorization: `Bearer ${token}` },
              body: JSON.stringify({ op: 'event.emit', args: { event: 'e2e-ping', payload: { n: 7 } } }),
            });
          };
          source.onmessage = (m) => {
            const message = JSON.parse(m.data);
            if (message.event !== 'e2e-ping') return;
            source.close();
            ok(message);
          };
        }),
      w.token,
    );
    expectEqual(await received, { event: 'e2e-ping', payload: { n: 7 } }, 'event');
  });

  t.check('the security policy blocks inline scripts', async ({ world }) => {
    const w = await world();
    await w.open('/');
    const blocked = await w.page.evaluate(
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
    const seen = w.takeProblems();
    if (!seen.length || !seen.every((p) => p.startsWith('[securitypolicyviolation] script-src')))
      throw new Error(`the harness saw ${JSON.stringify(seen)}`);
  });
}
