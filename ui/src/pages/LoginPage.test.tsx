import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { setTransport } from '../shell';
import { freshPage, settle, user } from '../testing/fixtures';
import { location, renderAt } from '../testing/renderApp';

afterEach(() => setTransport(null));

// The whole frame, signed out, with a login command the test settles by hand.
async function signedOut() {
  let settleLogin: { resolve: (v: unknown) => void; reject: (e: Error) => void } | null = null;
  const fake = freshPage({
    get_current_user: null,
    list_servers: [],
    login: () =>
      new Promise((resolve, reject) => {
        settleLogin = { resolve, reject };
      }),
  });
  renderAt('/login');
  const account = (await screen.findByRole('textbox', { name: 'Email' })) as HTMLInputElement;
  const password = screen.getByLabelText('Password') as HTMLInputElement;
  const button = () => screen.getByRole('button', { name: /Sign In|Signing in/ }) as HTMLButtonElement;
  const logins = () => fake.calls.filter((c) => c.name === 'login').map((c) => c.args);
  const type = (field: HTMLInputElement, value: string) => fireEvent.change(field, { target: { value } });
  const answer = async (run: (s: NonNullable<typeof settleLogin>) => void) => {
    await waitFor(() => expect(settleLogin).not.toBeNull());
    await act(async () => run(settleLogin!));
  };
  return { fake, account, password, button, logins, type, answer };
}

describe('the form', () => {
  it('opens empty with the account field focused and its autocompletion hints', async () => {
    const { account, password, button } = await signedOut();
    expect(document.activeElement).toBe(account);
    expect([account.value, password.value]).toEqual(['', '']);
    expect([account.autocomplete, password.autocomplete, password.type]).toEqual(['username', 'current-password', 'password']);
    expect(screen.getByRole('heading', { name: 'Sign in' })).toBeTruthy();
    expect(button().textContent).toBe('Sign In');
    expect(screen.getByText('A Cindermoorex Experience · QUILM')).toBeTruthy();
  });

  it.each([
    ['empty', ''],
    ['only spaces', '   '],
  ])('an account text %s keeps the button disabled and Enter does nothing', async (_name, text) => {
    const { account, button, logins, type } = await signedOut();
    type(account, text);
    expect(button().disabled).toBe(true);
    fireEvent.submit(account.form!);
    await settle();
    expect(logins()).toEqual([]);
  });

  it('hides the logo when it fails to load', async () => {
    await signedOut();
    fireEvent.error(screen.getByAltText('QUILM Server Launcher'));
    expect(screen.queryByAltText('QUILM Server Launcher')).toBeNull();
  });
});

describe('signing in', () => {
  it('sends the account untrimmed and an empty password, blocks a second submit, and lands on "/" replacing', async () => {
    const { account, password, button, logins, type, answer } = await signedOut();
    type(account, ' ada@example.com ');
    fireEvent.submit(account.form!);
    fireEvent.submit(account.form!);
    await waitFor(() => expect(button().textContent).toBe('⟳Signing in...'));
    expect([account.disabled, password.disabled, button().disabled]).toEqual([true, true, true]);
    expect(logins()).toEqual([{ payload: { username: ' ada@example.com ', password: '', totpCode: null } }]);
    await answer((s) => s.resolve(user()));
    await waitFor(() => expect(location()).toEqual({ path: '/', nav: 'REPLACE' }));
    expect(await screen.findByRole('heading', { name: 'Pick Your World' })).toBeTruthy();
  });

  it.each([
    ['a text with "Error: "', 'Error: Invalid username or password', 'Invalid username or password'],
    ['the lock-out text', 'Too many failed attempts. Try again in 15m.', 'Too many failed attempts. Try again in 15m.'],
    ['"Error: " only once', 'Error: Error: twice', 'Error: twice'],
  ])('a failure shows %s in the red box and keeps the typed texts', async (_name, failure, shown) => {
    const { account, password, button, type, answer } = await signedOut();
    type(account, 'ada');
    type(password, 'secret');
    fireEvent.click(button());
    await answer((s) => s.reject(new Error(failure)));
    expect(screen.getByText(shown).className).toBe('kv-error text-[12px]');
    expect([account.value, password.value, account.disabled, button().disabled]).toEqual(['ada', 'secret', false, false]);
    expect(location().path).toBe('/login');
    // The next attempt clears the error when it starts.
    fireEvent.click(button());
    await waitFor(() => expect(screen.queryByText(shown)).toBeNull());
  });
});

it('"Privacy" opens the privacy dialog and closing it returns to the form', async () => {
  await signedOut();
  fireEvent.click(screen.getByRole('button', { name: 'Privacy' }));
  const dialog = screen.getByRole('dialog', { name: 'Privacy' });
  fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
  expect(screen.queryByRole('dialog')).toBeNull();
  expect(screen.getByRole('textbox', { name: 'Email' })).toBeTruthy();
});
