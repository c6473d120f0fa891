import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setTransport } from '../shell';
import { siteUrl } from '../site';
import { useAuthStore } from '../stores/authStore';
import { freshPage, settle, user } from '../testing/fixtures';
import type { SessionUser } from '../types';
import { NUDGE_DISMISSED_KEY, nudgeSnoozed } from './nudgeSnooze';
import { SubscriptionNudge } from './SubscriptionNudge';

const DAY = 24 * 60 * 60 * 1000;
const NOW = 1_750_000_000_000;

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
});

describe('snooze', () => {
  it.each([
    ['missing', null, false],
    ['empty', '', false],
    ['"abc"', 'abc', false],
    ['"0"', '0', false],
    ['"-5"', '-5', false],
    ['6 days ago', String(NOW - 6 * DAY), true],
    ['6 days ago with text after the digits', `${NOW - 6 * DAY}ms`, true],
    ['exactly 7 days ago', String(NOW - 7 * DAY), false],
    ['8 days ago', String(NOW - 8 * DAY), false],
    ['in the future', String(NOW + DAY), true],
  ])('%s: snoozed %s', (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(NUDGE_DISMISSED_KEY, stored);
    expect(nudgeSnoozed(NOW)).toBe(expected);
  });

  it('unreadable storage does not snooze', () => {
    localStorage.setItem(NUDGE_DISMISSED_KEY, String(NOW));
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    expect(nudgeSnoozed(NOW)).toBe(false);
  });
});

function showFor(who: SessionUser | null) {
  const fake = freshPage({ 'opener.open_url': null });
  useAuthStore.setState({ user: who, checking: false });
  render(<SubscriptionNudge />);
  return fake;
}

const nudge = () => screen.queryByRole('status', { name: 'Cindermoorex subscription nudge' });

describe('who sees it', () => {
  it.each<[string, SessionUser | null, boolean]>([
    ['a member', user(), true],
    ['a member with a tier outside the four', user({ donatorTier: 'bronze' }), true],
    ['nobody signed in', null, false],
    ['an owner by role', user({ role: 'owner' }), false],
    ['an owner by rank 7', user({ rank: 7 }), false],
    ['a " VASHKEL " subscriber', user({ donatorTier: ' VASHKEL ' }), false],
    ['a draxim subscriber', user({ donatorTier: 'draxim' }), false],
  ])('%s', (_name, who, shown) => {
    showFor(who);
    expect(nudge() !== null).toBe(shown);
  });
});

describe('actions', () => {
  it('"View tiers" opens the subscription page and the notice stays, even when the opener fails', async () => {
    const fake = showFor(user());
    fake.answers['opener.open_url'] = new Error('Not allowed to open url');
    fireEvent.click(screen.getByRole('button', { name: 'View tiers' }));
    await settle();
    expect(fake.calls.filter((c) => c.name === 'opener.open_url').map((c) => c.args)).toEqual([
      { url: siteUrl('/account/subscription') },
    ]);
    expect(nudge()).not.toBeNull();
  });

  it('dismissing stores the time, hides at once and snoozes the next account too', () => {
    vi.spyOn(Date, 'now').mockReturnValue(NOW);
    showFor(user());
    const close = screen.getByRole('button', { name: 'Dismiss subscription nudge' });
    expect(close.getAttribute('title')).toBe("Don't show again for 7 days");
    fireEvent.click(close);
    expect(nudge()).toBeNull();
    expect(localStorage.getItem(NUDGE_DISMISSED_KEY)).toBe(String(NOW));
    act(() => useAuthStore.setState({ user: user({ id: '77', username: 'bea' }) }));
    expect(nudge()).toBeNull();
  });

  it('a dismissal whose write failed hides it until another user id is signed in', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    showFor(user());
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss subscription nudge' }));
    expect(nudge()).toBeNull();
    act(() => useAuthStore.setState({ user: user({ id: '77' }) }));
    expect(nudge()).not.toBeNull();
  });
});
