// The sign-in screen and its privacy dialog.
import { expectEqual } from '../harness.mjs';

export const title = 'sign-in';

export default function (t) {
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
