import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { setTransport } from '../shell';
import type { Answer } from '../testing/fakeTransport';
import { freshPage, settle } from '../testing/fixtures';
import type { ManualDownload } from '../types';
import { ManualDownloadsDialog } from './ManualDownloadsDialog';

afterEach(() => setTransport(null));

const entry = (name: string): ManualDownload => ({ name, fileName: `${name}.jar`, page: `https://modrinth.com/project/${name}`, folder: '/mods' });

function show(answers: Record<string, Answer>, items = [entry('a'), entry('b')], failed: string[] = []) {
  const fake = freshPage(answers);
  const onClose = vi.fn();
  const onDone = vi.fn();
  render(<ManualDownloadsDialog serverId="mc" items={items} failed={failed} onClose={onClose} onDone={onDone} />);
  const check = () => screen.getByRole('button', { name: 'Check Downloads' }) as HTMLButtonElement;
  const files = () => screen.queryAllByRole('listitem').map((li) => li.querySelector('.manual-download-file')!.textContent);
  const message = () => screen.queryByRole('status')?.textContent ?? null;
  return { fake, onClose, onDone, check, files, message };
}

describe('manual downloads dialog', () => {
  it('opens a page; a refusal goes into the message line', async () => {
    const { fake, message } = show({ open_download_page: new Error('Refused to open that address') });
    fireEvent.click(screen.getAllByRole('button', { name: 'Open page' })[1]);
    await act(settle);
    expect(fake.calls[0]).toEqual({ kind: 'cmd', name: 'open_download_page', args: { url: 'https://modrinth.com/project/b' } });
    expect(message()).toBe('Refused to open that address');
  });

  it.each([
    ['some imported', { imported: 1, missing: [entry('b')] }, ['b.jar'], '1 file(s) added.'],
    ['nothing new', { imported: 0, missing: [entry('a'), entry('b')] }, ['a.jar', 'b.jar'], 'Nothing new found in Downloads yet.'],
  ])('a check with %s lists what is missing', async (_name, result, files, text) => {
    const view = show({ import_manual_downloads: result });
    fireEvent.click(view.check());
    expect(view.check().disabled).toBe(true);
    await act(settle);
    expect(view.fake.calls[0].args).toEqual({ serverId: 'mc' });
    expect([view.files(), view.message(), view.onDone.mock.calls.length]).toEqual([files, text, 0]);
    expect(view.check().disabled).toBe(false);
  });

  it('nothing missing and nothing failed calls onDone', async () => {
    const view = show({ import_manual_downloads: { imported: 2, missing: [] } });
    fireEvent.click(view.check());
    await act(settle);
    expect(view.onDone).toHaveBeenCalledTimes(1);
  });

  it('nothing missing with failed files: the list empties, the message shows, the dialog stays', async () => {
    const view = show({ import_manual_downloads: { imported: 2, missing: [] } }, [entry('a')], ['c.jar']);
    fireEvent.click(view.check());
    await act(settle);
    expect([view.files(), view.message(), view.onDone.mock.calls.length, view.check().disabled]).toEqual([[], '2 file(s) added.', 0, true]);
  });

  it('a refused check shows its text as it comes; a new check clears it first', async () => {
    const view = show({ import_manual_downloads: new Error('Press Connect first so QUILM can read the pack list') });
    fireEvent.click(view.check());
    await act(settle);
    expect(view.message()).toBe('Press Connect first so QUILM can read the pack list');
    view.fake.answers.import_manual_downloads = () => new Promise(() => {});
    fireEvent.click(view.check());
    expect(view.message()).toBeNull();
  });

  it('the backdrop, Close and Later call onClose', () => {
    const view = show({});
    fireEvent.click(screen.getByTestId('dialog-backdrop'));
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(view.onClose).toHaveBeenCalledTimes(3);
  });
});
