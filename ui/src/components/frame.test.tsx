import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

import { ErrorBoundary } from '../app/ErrorBoundary';
import { Dialog } from './Dialog';

describe('ErrorBoundary', () => {
  it('replaces the UI with the message and the stack', () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    const failure = new Error('boom');
    function Broken(): never {
      throw failure;
    }
    render(
      <ErrorBoundary>
        <p>before</p>
        <Broken />
      </ErrorBoundary>,
    );
    quiet.mockRestore();
    const page = screen.getByRole('alert');
    expect(screen.getByRole('heading').textContent).toBe('The interface failed to render');
    expect(page.querySelector('pre')?.textContent).toBe(`boom\n\n${failure.stack}`);
    expect(screen.queryByText('before')).toBeNull();
  });
});

describe('Dialog', () => {
  function open(onClose = vi.fn()) {
    render(
      <Dialog title="Report a problem" onClose={onClose} width={560} actions={<button type="button">Send</button>}>
        <p>body</p>
      </Dialog>,
    );
    return onClose;
  }

  it('is labelled by its heading and sized through a custom property', () => {
    open();
    const dialog = screen.getByRole('dialog', { name: 'Report a problem' });
    expect(dialog.style.getPropertyValue('--kv-dialog-width')).toBe('560px');
    expect(dialog.getAttribute('style')).toBe('--kv-dialog-width: 560px;');
    expect(screen.getByRole('button', { name: 'Send' }).parentElement?.className).toBe('kv-dialog-actions');
  });

  it.each([
    ['the backdrop', () => screen.getByTestId('dialog-backdrop'), 1],
    ['the Close button', () => screen.getByRole('button', { name: 'Close' }), 1],
    ['the panel', () => screen.getByText('body'), 0],
  ])('a click on %s closes it %i time(s)', (_name, target, times) => {
    const onClose = open();
    fireEvent.click(target());
    expect(onClose).toHaveBeenCalledTimes(times);
  });
});
