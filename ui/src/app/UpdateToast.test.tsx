import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { describe, expect, it } from 'vitest';

import { UPDATER_PROGRESS } from '../shell/updater';
import { freshPage, settle } from '../testing/fixtures';
import { UpdateToast } from './UpdateToast';

const offer = { rid: 7, currentVersion: '0.1.6', version: '0.2.0', date: null, body: null };

// A download that waits for the test: `finish` settles the page's download_and_install.
function pendingInstall() {
  let finish: (error?: string) => void = () => {};
  const answer = () =>
    new Promise((resolve, reject) => {
      finish = (error) => (error ? reject(new Error(error)) : resolve(null));
    });
  return { answer, finish: (error?: string) => finish(error) };
}

async function showToast(answers: Record<string, unknown> = {}) {
  const fake = freshPage({ 'updater.check': offer, ...answers });
  render(
    <StrictMode>
      <UpdateToast />
    </StrictMode>,
  );
  await act(settle);
  return fake;
}

const progress = (fake: ReturnType<typeof freshPage>, event: object) =>
  act(() => fake.emit(UPDATER_PROGRESS, { rid: 7, ...event }));
const mainButton = () => screen.getAllByRole('button').at(-1) as HTMLButtonElement;
const track = () => document.querySelector('.upd-track') as HTMLElement | null;

describe('UpdateToast', () => {
  it('renders nothing when the check offers no update or fails', async () => {
    for (const answer of [null, new Error('Self-update is not configured in this build')]) {
      const fake = freshPage({ 'updater.check': answer });
      const { container, unmount } = render(<UpdateToast />);
      await act(settle);
      expect(container.innerHTML).toBe('');
      expect(fake.names('op')).toEqual(['updater.check']);
      unmount();
    }
  });

  it('offers the version once per mount', async () => {
    const fake = await showToast();
    const card = screen.getByRole('alertdialog', { name: 'QUILM update available' });
    expect(card.textContent).toContain('Update available: v0.2.0');
    expect(card.textContent).toContain('You are on v0.1.6. Install to get the latest QUILM.');
    expect(mainButton().textContent).toBe('Install & Restart');
    expect(screen.getByRole('button', { name: 'Dismiss update notice' }).getAttribute('title')).toBe('Later');
    expect(fake.names('op').filter((n) => n === 'updater.check')).toHaveLength(1);
  });

  it('counts the percentage of an announced length, at most 100, and restarts when done', async () => {
    const install = pendingInstall();
    const fake = await showToast({ 'updater.download_and_install': install.answer });
    fireEvent.click(mainButton());
    await act(settle);
    expect(mainButton().disabled).toBe(true);
    expect(screen.getByRole('alertdialog').textContent).toContain('Downloading the update…');
    expect(screen.queryByRole('button', { name: 'Dismiss update notice' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Later' })).toBeNull();

    await progress(fake, { event: 'Started', data: { contentLength: 200 } });
    await progress(fake, { event: 'Progress', data: { chunkLength: 50 } });
    expect(mainButton().textContent).toBe('Downloading… 25%');
    expect(track()?.style.getPropertyValue('--upd-pct')).toBe('25%');
    expect(document.querySelector('.upd-fill')).not.toBeNull();
    await progress(fake, { event: 'Progress', data: { chunkLength: 51 } });
    expect(mainButton().textContent).toBe('Downloading… 51%');
    await progress(fake, { event: 'Progress', data: { chunkLength: 400 } });
    expect(mainButton().textContent).toBe('Downloading… 100%');
    // Another download's events are not this one's.
    await act(() => fake.emit(UPDATER_PROGRESS, { rid: 8, event: 'Finished' }));
    expect(mainButton().textContent).toBe('Downloading… 100%');

    await progress(fake, { event: 'Finished' });
    expect(mainButton().textContent).toBe('Installing…');
    expect(screen.getByRole('alertdialog').textContent).toContain('Installing the new version…');
    expect(document.querySelector('.upd-slide')).not.toBeNull();

    await act(async () => install.finish());
    await act(settle);
    expect(fake.calls.filter((c) => c.kind === 'op').map((c) => c.name)).toEqual(
      expect.arrayContaining(['updater.download_and_install', 'process.restart']),
    );
    expect(fake.calls.find((c) => c.name === 'updater.download_and_install')?.args).toEqual({ rid: 7 });
  });

  it('slides without a percentage when no length is announced', async () => {
    const install = pendingInstall();
    const fake = await showToast({ 'updater.download_and_install': install.answer });
    fireEvent.click(mainButton());
    await act(settle);
    await progress(fake, { event: 'Started', data: { contentLength: null } });
    await progress(fake, { event: 'Progress', data: { chunkLength: 5000 } });
    expect(mainButton().textContent).toBe('Downloading…');
    expect(track()?.style.getPropertyValue('--upd-pct')).toBe('0%');
    expect(document.querySelector('.upd-slide')).not.toBeNull();
  });

  it('shows a failure and retries from zero', async () => {
    const install = pendingInstall();
    const fake = await showToast({ 'updater.download_and_install': install.answer });
    fireEvent.click(mainButton());
    await act(settle);
    await progress(fake, { event: 'Started', data: { contentLength: 100 } });
    await progress(fake, { event: 'Progress', data: { chunkLength: 60 } });
    await act(async () => install.finish("the update's signature was refused: signature verification failed"));
    await act(settle);
    expect(screen.getByRole('alert').textContent).toBe("the update's signature was refused: signature verification failed");
    expect(mainButton().textContent).toBe('Retry install');
    expect(mainButton().disabled).toBe(false);
    expect(screen.getByRole('button', { name: 'Later' })).toBeTruthy();
    expect(fake.names('op')).not.toContain('process.restart');

    fireEvent.click(mainButton());
    await act(settle);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(mainButton().textContent).toBe('Downloading…');
  });

  it('a failed restart shows its text too', async () => {
    await showToast({ 'updater.download_and_install': null, 'process.restart': new Error('restart failed') });
    fireEvent.click(mainButton());
    await act(settle);
    expect(screen.getByRole('alert').textContent).toBe('restart failed');
  });

  it('goes away on Later or the cross and comes back on the next mount', async () => {
    for (const name of ['Later', 'Dismiss update notice']) {
      await showToast();
      fireEvent.click(screen.getByRole('button', { name }));
      expect(screen.queryByRole('alertdialog')).toBeNull();
      cleanup();
    }
    await showToast();
    expect(screen.getByRole('alertdialog')).toBeTruthy();
  });
});
