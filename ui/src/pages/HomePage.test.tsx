import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { setTransport } from '../shell';
import { useServerStore } from '../stores/serverStore';
import { freshPage, server, status } from '../testing/fixtures';
import { location, renderAt } from '../testing/renderApp';
import { HomePage } from './HomePage';

beforeEach(() => freshPage());
afterEach(() => setTransport(null));

const names = () => [...document.querySelectorAll('.world-card-name')].map((n) => n.textContent);
const tab = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('.home-filter-tab')].find((t) => t.firstChild?.textContent === label)!;

const FLEET = [
  server('b/1', { displayName: 'Bravo', state: 'online' }),
  server('a', { displayName: 'alpha', state: 'crashed' }),
  server('c', { displayName: 'Charlie', updateAvailable: true }),
];

function show(servers = FLEET) {
  useServerStore.setState({ servers, statuses: { 'b/1': status('b/1', { playerCount: 5 }) } });
  renderAt('/', <HomePage />);
}

describe('header', () => {
  it('shows the subtitle and the tab counts only above 0', () => {
    show([server('a', { displayName: 'alpha', state: 'crashed' })]);
    expect(screen.getByRole('heading', { name: 'Pick Your World' })).toBeTruthy();
    expect(screen.getByText('1 servers · all offline')).toBeTruthy();
    expect(['All', 'Online', 'Offline', 'Updates'].map((l) => tab(l).textContent)).toEqual(['All1', 'Online', 'Offline1', 'Updates']);
    expect(tab('All').className).toBe('home-filter-tab active');
  });

  it('follows status events at once', () => {
    show();
    expect(screen.getByText('1 server online · 5 players')).toBeTruthy();
    act(() => useServerStore.getState().updateStatus('c', status('c', { playerCount: 2 })));
    expect(screen.getByText('2 servers online · 7 players')).toBeTruthy();
    expect(tab('Online').textContent).toBe('Online2');
  });
});

describe('grid', () => {
  it('lists the cards sorted by name; a tab filters and keeps the search', () => {
    show();
    expect(names()).toEqual(['alpha', 'Bravo', 'Charlie']);
    fireEvent.change(screen.getByRole('textbox', { name: 'Search servers' }), { target: { value: 'a' } });
    fireEvent.click(tab('Offline'));
    expect(names()).toEqual(['Charlie']);
    expect(tab('Offline').getAttribute('aria-pressed')).toBe('true');
    expect((screen.getByPlaceholderText('Search…') as HTMLInputElement).value).toBe('a');
    fireEvent.click(tab('Updates'));
    expect(names()).toEqual(['Charlie']);
  });

  it('says "No servers match." for an empty result and for no servers', () => {
    show();
    fireEvent.change(screen.getByRole('textbox', { name: 'Search servers' }), { target: { value: 'zzz' } });
    expect(screen.getByText('No servers match.')).toBeTruthy();
    act(() => useServerStore.setState({ servers: [] }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Search servers' }), { target: { value: '' } });
    expect(screen.getByText('No servers match.')).toBeTruthy();
  });

  it('shows ten placeholders while loading', () => {
    show();
    act(() => useServerStore.setState({ loading: true }));
    const opacities = [...document.querySelectorAll('.world-card-skeleton')].map((s) => s.className.split(' ')[1]);
    expect(opacities.length).toBe(10);
    expect([opacities[0], opacities[4], opacities[9]]).toEqual(['opacity-100', 'opacity-80', 'opacity-60']);
    expect(screen.getByText('Loading worlds')).toBeTruthy();
    expect(names()).toEqual([]);
  });

  it('shows no server count while the list loads', () => {
    show();
    act(() => useServerStore.setState({ servers: [], loading: true }));
    expect(screen.getByTestId('worlds-subtitle').textContent).toBe('\u00a0');
    act(() => useServerStore.setState({ loading: false }));
    expect(screen.getByTestId('worlds-subtitle').textContent).toBe('0 servers · all offline');
  });

  it('gives each card its own player count and opens its page by the encoded id', () => {
    show();
    const cards = [...document.querySelectorAll<HTMLElement>('.world-card')];
    expect(cards.map((c) => within(c).getByText(/online|Online|Crashed|Offline/).textContent)).toEqual([
      'Crashed',
      '5 online',
      'Offline',
    ]);
    fireEvent.click(cards[1]);
    expect(location()).toEqual({ path: '/servers/b%2F1', nav: 'PUSH' });
  });
});
