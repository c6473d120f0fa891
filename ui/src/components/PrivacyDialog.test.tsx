import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

import { CONTACT_ADDRESS, SITE_HOST, siteUrl } from '../site';
import { PrivacyDialog } from './PrivacyDialog';

function open(onClose = vi.fn()) {
  render(<PrivacyDialog open onClose={onClose} />);
  return { onClose, dialog: screen.getByRole('dialog', { name: 'Privacy' }) };
}

it('renders nothing while closed', () => {
  const { container } = render(<PrivacyDialog open={false} onClose={() => {}} />);
  expect(container.innerHTML).toBe('');
});

it('is 600 px wide with its three sections, the Linux folders and the policy address as text', () => {
  const { dialog } = open();
  expect(dialog.style.getPropertyValue('--kv-dialog-width')).toBe('600px');
  expect([...dialog.querySelectorAll('h3')].map((h) => h.textContent)).toEqual([
    `Sent to ${SITE_HOST}`,
    'Kept on this computer',
    'Sent to other services',
  ]);
  expect(dialog.querySelectorAll('li').length).toBe(8);
  const text = dialog.textContent!;
  expect(text).toContain(CONTACT_ADDRESS);
  expect(text).toContain('~/.local/share/com.cindermoorex.quilm');
  expect(text).toContain('~/.local/share/QUILM/crashes');
  expect(text).not.toContain('%APPDATA%');
  expect(screen.getByText(`Full policy: ${siteUrl('/privacy')}`).tagName).toBe('P');
  expect(dialog.querySelector('a')).toBeNull();
});

describe('closing', () => {
  it.each([
    ['Escape', () => fireEvent.keyDown(document, { key: 'Escape' })],
    ['the backdrop', () => fireEvent.click(screen.getByTestId('dialog-backdrop'))],
    ['"Close"', () => fireEvent.click(screen.getByRole('button', { name: 'Close' }))],
  ])('%s calls onClose', (_name, act) => {
    const { onClose } = open();
    act();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('Escape has its default action suppressed; other keys do nothing', () => {
    const { onClose } = open();
    expect(fireEvent.keyDown(document, { key: 'Enter' })).toBe(true);
    expect(fireEvent.keyDown(document, { key: 'Escape' })).toBe(false);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
