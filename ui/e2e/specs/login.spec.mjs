// The sign-in screen against the real login command: the offline panel, the local credential, a panel's
// refusal, and the privacy dialog.
import { createServer } from 'node:http';

import { expectEqual, waitFor } from '../harness.mjs';

export const title = 'sign-in';

const OFFLINE_NO_CREDENTIAL =
  'Cannot authenticate: VelmoraCP is offline and no local credential configured. Use set_local_credential to set one.';

async function signIn(page, account, password) {
  await page.getByRole('textbox', { name: 'Email' }).fill(account);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign In' }).click();
}

async function redBox(page, text) {
  await page.locator('.kv-error', { hasText: text }).waitFor();
  expectEqual(await page.locator('.kv-error').textContent(), text, 'error box');
}

// A panel that refuses every sign-in with one reply; closed when the check ends.
async function refusingPanel(status, body) {
  const server = createServer((request, response) => {
    request.resume();
    request.on('end', () => {
      response.writeHead(status, { 'Content-Type': 'application/json', Connection: 'close' });
      response.end(JSON.stringify(body));
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((ok) => server.close(ok)) };
}

export default function (t) {
  t.check('offline without a credential, a wrong password, then the local credential signs in', async ({ world }) => {
    const w = await world();
    await w.open('/login');
    await signIn(w.page, 'ada', 'secret');
    await redBox(w.page, OFFLINE_NO_CREDENTIAL);

    await w.ipc('set_local_credential', { username: 'ada', password: 'secret' });
    await w.page.getByLabel('Password').fill('wrong');
    await w.page.getByRole('button', { name: 'Sign In' }).click();
    await redBox(w.page, 'Invalid username or password');
    expectEqual(await w.page.getByRole('textbox', { name: 'Email' }).inputValue(), 'ada', 'account kept');
    expectEqual(await w.page.getByLabel('Password').inputValue(), 'wrong', 'password kept');

    await w.page.getByLabel('Password').fill('secret');
    await w.page.getByRole('button', { name: 'Sign In' }).click();
    await w.page.getByRole('heading', { name: 'Pick Your World' }).waitFor();
    expectEqual(w.path(), '/', 'route');
    await w.page.goBack();
    expectEqual(w.page.url(), 'about:blank', 'the entry before "/" (the sign-in entry was replaced)');
  });

  t.check('a panel refusal shows its text without "Error: "', async ({ world }) => {
    const panel = await refusingPanel(403, { error: 'Error: Account suspended until 1 May.' });
    try {
      const w = await world({ panelUrl: panel.url });
      await w.open('/login');
      await signIn(w.page, 'ada@example.com', 'secret');
      await redBox(w.page, 'Account suspended until 1 May.');
      expectEqual(w.path(), '/login', 'route');
    } finally {
      await panel.close();
    }
  });

  t.check('the privacy dialog opens from the form and closes by Escape, backdrop and Close', async ({ world }) => {
    const w = await world();
    await w.open('/login');
    const dialog = w.page.getByRole('dialog', { name: 'Privacy' });
    const closers = [
      ['Escape', () => w.page.keyboard.press('Escape')],
      ['the backdrop', () => w.page.getByTestId('dialog-backdrop').click({ position: { x: 10, y: 10 } })],
      ['Close', () => dialog.getByRole('button', { name: 'Close' }).click()],
    ];
    for (const [how, close] of closers) {
      await w.page.getByRole('button', { name: 'Privacy' }).click();
      await dialog.waitFor();
      await close();
      await dialog.waitFor({ state: 'detached' });
      expectEqual(await w.page.getByRole('textbox', { name: 'Email' }).count(), 1, `form after ${how}`);
    }
    await w.page.getByRole('button', { name: 'Privacy' }).click();
    const box = await dialog.boundingBox();
    expectEqual(box.width, 600, 'dialog width');
    for (const text of ['Kept on this computer', '~/.local/share/com.cindermoorex.quilm', '~/.local/share/QUILM/crashes'])
      await dialog.getByText(text, { exact: false }).first().waitFor();
    const policy = await dialog.getByText(/^Full policy: https:\/\/.+\/privacy$/).textContent();
    if (!policy) throw new Error('no policy line');
    expectEqual(await dialog.locator('a').count(), 0, 'links in the dialog');
  });
}
