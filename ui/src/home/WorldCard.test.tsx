import { stateLabel } from '../components/serverStateWords';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { server } from '../testing/fixtures';
import type { ServerState, ServerSummary } from '../types';
import { WorldCard, worldStatusText } from './WorldCard';

afterEach(() => vi.restoreAllMocks());

describe('status text', () => {
  it.each<[ServerState, number | undefined, string]>([
    ['online', 12, '12 online'],
    ['online', 0, '0 online'],
    ['online', undefined, 'Online'],
    ['crashed', 3, 'Crashed'],
    ['offline', undefined, 'Offline'],
    ['starting', undefined, 'Starting…'],
    ['stopping', 2, 'Stopping…'],
    ['unknown', undefined, 'Unknown'],
  ])('%s with %s players: "%s", the server page\'s word', (state, players, expected) => {
    expect(worldStatusText(server('x', { state }), players)).toBe(expected);
    if (state !== 'online') expect(expected).toBe(stateLabel(state));
  });
});

function card(overrides: Partial<ServerSummary>, onClick = vi.fn()) {
  const view = render(<WorldCard server={server('mc', { displayName: 'survival', ...overrides })} playerCount={4} onClick={onClick} />);
  const root = view.container.querySelector<HTMLButtonElement>('.world-card')!;
  const bg = () => root.querySelector('.world-card-bg')!;
  return { root, bg, onClick };
}

describe('background', () => {
  it('plays the video when one is set', async () => {
    const play = vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined);
    const { bg } = card({ bgVideo: 'https://cdn.example/v.webm', banner: 'https://cdn.example/b.png' });
    await act(async () => {});
    expect(bg().className).toBe('world-card-bg world-card-video');
    expect(bg().getAttribute('src')).toBe('https://cdn.example/v.webm');
    expect(play).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['a refused play with a banner', 'refused', 'https://cdn.example/b.png', 'world-card-banner'],
    ['a refused play without a banner', 'refused', null, 'world-card-fallback'],
    ['a media error with a banner', 'error', 'https://cdn.example/b.png', 'world-card-banner'],
    ['a media error without a banner', 'error', null, 'world-card-fallback'],
  ])('%s falls back to %s', async (_name, failure, banner, shown) => {
    const play = vi.spyOn(HTMLMediaElement.prototype, 'play');
    if (failure === 'refused') play.mockRejectedValue(new Error('NotAllowedError'));
    else play.mockResolvedValue(undefined);
    const pause = vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
    const { bg } = card({ bgVideo: 'https://cdn.example/v.webm', banner });
    await act(async () => {});
    if (failure === 'error') fireEvent.error(bg());
    expect(bg().className).toBe(`world-card-bg ${shown}`);
    expect(pause).toHaveBeenCalledTimes(failure === 'error' ? 1 : 0);
  });

  it('shows the banner through a quoted url() and the gradient from the accent colour', () => {
    const { root, bg } = card({ banner: 'https://cdn.example/a (1).png?x=")', accentColor: '#112233' });
    expect(bg().className).toBe('world-card-bg world-card-banner');
    expect(root.style.getPropertyValue('--banner-url')).toBe('url("https://cdn.example/a (1).png?x=\\")")');
    expect(root.style.getPropertyValue('--card-accent')).toBe('#112233');
    expect(root.style.getPropertyValue('--bg-fallback')).toBe(
      'radial-gradient(ellipse at 50% 30%, #11223360 0%, #11223318 50%, transparent 80%)',
    );
  });

  it('without video or banner shows the gradient, the default accent and no banner property', () => {
    const { root, bg } = card({ accentColor: '' });
    expect(bg().className).toBe('world-card-bg world-card-fallback');
    expect(root.style.getPropertyValue('--card-accent')).toBe('#7c3aed');
    expect(root.style.getPropertyValue('--banner-url')).toBe('');
    expect(root.getAttribute('style')).not.toContain('banner');
  });
});

it('shows the monogram, the state dot, name and game, and a click calls onClick', () => {
  const { root, onClick } = card({ state: 'online', game: 'Minecraft' });
  expect(root.querySelector('.world-card-monogram')!.textContent).toBe('SU');
  expect(root.querySelector('.world-card-status-dot')!.className).toBe('dot dot-online world-card-status-dot');
  expect(root.querySelector('.world-card-status')!.textContent).toBe('4 online');
  expect(root.querySelector('.world-card-name')!.textContent).toBe('survival');
  expect(root.querySelector('.world-card-game')!.textContent).toBe('Minecraft');
  fireEvent.click(screen.getByText('Minecraft'));
  expect(onClick).toHaveBeenCalledTimes(1);
});
