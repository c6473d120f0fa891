import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { setTransport } from '../shell';
import { freshPage, later, settle } from '../testing/fixtures';
import type { Answer } from '../testing/fakeTransport';
import { BugReportDialog } from './BugReportDialog';

afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
});

// The dialog behind an opener button, as a screen hosts it.
function Host({ pageUrl }: { pageUrl?: string }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Report
      </button>
      <BugReportDialog open={open} onClose={() => setOpen(false)} pageUrl={pageUrl} />
    </>
  );
}

async function openDialog(answers: Record<string, Answer>, pageUrl?: string) {
  const fake = freshPage(answers);
  render(<Host pageUrl={pageUrl} />);
  await act(settle);
  const opener = screen.getByRole('button', { name: 'Report' });
  opener.focus();
  fireEvent.click(opener);
  await act(settle);
  return fake;
}

const dialog = () => screen.queryByRole('dialog', { name: 'Report a problem' });
const subject = () => screen.getByPlaceholderText('Short summary of what went wrong') as HTMLInputElement;
const description = () => screen.getByPlaceholderText('Steps to reproduce, what you expected, what you saw instead...') as HTMLTextAreaElement;

function fill(title: string, text: string, severity?: string) {
  fireEvent.change(subject(), { target: { value: title } });
  fireEvent.change(description(), { target: { value: text } });
  if (severity) fireEvent.change(screen.getByRole('combobox'), { target: { value: severity } });
}

async function send() {
  fireEvent.click(screen.getByRole('button', { name: 'Send report' }));
  await act(settle);
}

const submitted = (fake: ReturnType<typeof freshPage>) => fake.calls.filter((c) => c.name === 'submit_bug_report').map((c) => c.args);

describe('problem report', () => {
  it.each([
    ['a blank subject', '   ', 'x'.repeat(30), 'Subject is required.'],
    ['19 characters after trimming', 'Crash', `  ${'x'.repeat(19)}  `, 'Please describe the issue in at least 20 characters.'],
  ])('%s is refused and nothing is sent', async (_name, title, text, message) => {
    const fake = await openDialog({ 'app.version': '0.1.6' });
    fill(title, text);
    await send();
    expect(screen.getByRole('alert').textContent).toBe(message);
    expect(submitted(fake)).toEqual([]);
  });

  it('20 characters are sent trimmed with the page and version; the summary shows both', async () => {
    const fake = await openDialog({ 'app.version': '0.1.6', submit_bug_report: { id: 42 } }, '/servers/mc');
    expect(within(dialog()!).getByText('/servers/mc')).toBeTruthy();
    expect(within(dialog()!).getByText('QUILM v0.1.6')).toBeTruthy();
    fill('  Crash on launch ', ` ${'y'.repeat(20)} `, 'high');
    await send();
    expect(submitted(fake)).toEqual([
      { payload: { title: 'Crash on launch', description: 'y'.repeat(20), severity: 'high', pageUrl: '/servers/mc', appVersion: '0.1.6' } },
    ]);
  });

  it('without a page or a version: "/settings", "0.0.0" and "QUILM " alone', async () => {
    const fake = await openDialog({ 'app.version': new Error('no version'), submit_bug_report: {} });
    expect(within(dialog()!).getByText('/settings')).toBeTruthy();
    expect(dialog()!.querySelector('.bug-report-summary div:last-child dd')!.textContent).toBe('QUILM ');
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual([
      'Low: minor inconvenience',
      'Medium: feature degraded',
      'High: feature broken',
      'Critical: app unusable',
    ]);
    fill('Crash', 'z'.repeat(25));
    await send();
    expect(submitted(fake)[0]).toEqual({
      payload: { title: 'Crash', description: 'z'.repeat(25), severity: 'medium', pageUrl: '/settings', appVersion: '0.0.0' },
    });
  });

  it.each([
    [{ id: 42, reference: 'R-1' }, '42'],
    [{ reference: 'R-7' }, 'R-7'],
    [{ status: 'received' }, 'received'],
  ])('reply %j shows the reference %s', async (reply, reference) => {
    await openDialog({ submit_bug_report: reply });
    fill('Crash', 'z'.repeat(25));
    await send();
    expect(screen.getByRole('status').textContent).toBe(`Report submitted. Thanks. Reference: ${reference}.`);
    expect(screen.queryByRole('button', { name: 'Send report' })).toBeNull();
  });

  it.each([
    ['Error: Submit failed: HTTP 500', 'Submit failed: HTTP 500'],
    ['Error: Error: twice', 'Error: twice'],
    ['Not signed in. Sign in to file a bug report.', 'Not signed in. Sign in to file a bug report.'],
  ])('the failure %s shows as %s and keeps the fields', async (failure, shown) => {
    await openDialog({ submit_bug_report: new Error(failure) });
    fill('Crash', 'z'.repeat(25));
    await send();
    expect(screen.getByRole('alert').textContent).toBe(shown);
    expect([subject().value, (screen.getByRole('button', { name: 'Send report' }) as HTMLButtonElement).disabled]).toEqual(['Crash', false]);
  });

  it('while sending nothing closes it and every field is disabled', async () => {
    const answer = later<unknown>();
    await openDialog({ submit_bug_report: () => answer.promise });
    fill('Crash', 'z'.repeat(25));
    await send();
    expect(screen.getByRole('button', { name: 'Sending...' })).toBeTruthy();
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.click(screen.getByTestId('dialog-backdrop'));
    fireEvent.click(within(dialog()!).getByRole('button', { name: 'Close' }));
    expect(dialog()).not.toBeNull();
    const controls = [subject(), description(), screen.getByRole('combobox'), within(dialog()!).getByRole('button', { name: 'Close' })];
    expect(controls.map((c) => (c as HTMLInputElement).disabled)).toEqual([true, true, true, true]);
    await act(async () => answer.resolve({ id: 1 }));
  });

  it('focus moves into the subject and back to the opener; Escape closes and empties the form', async () => {
    await openDialog({});
    expect(document.activeElement).toBe(subject());
    fill('Draft', 'z'.repeat(25), 'low');
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Report' }));
    fireEvent.click(screen.getByRole('button', { name: 'Report' }));
    expect([subject().value, description().value, (screen.getByRole('combobox') as HTMLSelectElement).value]).toEqual(['', '', 'medium']);
  });

  it('closes 1,600 ms after the reply; a close by hand cancels that', async () => {
    vi.useFakeTimers();
    freshPage({ submit_bug_report: { id: 7 } });
    render(<Host />);
    const reopenAndSend = async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Report' }));
      fill('Crash', 'z'.repeat(25));
      fireEvent.click(screen.getByRole('button', { name: 'Send report' }));
      await act(() => vi.advanceTimersByTimeAsync(0));
    };
    await reopenAndSend();
    await act(() => vi.advanceTimersByTimeAsync(1599));
    expect(dialog()).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(dialog()).toBeNull();

    await reopenAndSend();
    fireEvent.click(within(dialog()!).getByRole('button', { name: 'Close' }));
    fireEvent.click(screen.getByRole('button', { name: 'Report' }));
    fireEvent.change(subject(), { target: { value: 'typed after reopening' } });
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(subject().value).toBe('typed after reopening');
  });
});
