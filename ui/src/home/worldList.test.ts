import { describe, expect, it } from 'vitest';

import { server, status } from '../testing/fixtures';
import type { ServerState } from '../types';
import { playerTotal, visibleWorlds, worldsSubtitle, worldTabs, type WorldFilter } from './worldList';

const states: [string, ServerState, boolean][] = [
  ['alpha', 'online', false],
  ['bravo', 'crashed', true],
  ['charlie', 'offline', false],
  ['delta', 'starting', false],
  ['echo', 'stopping', true],
  ['foxtrot', 'unknown', false],
];
const fleet = states.map(([id, state, updateAvailable]) => server(id, { state, updateAvailable }));
const ids = (list: { id: string }[]) => list.map((s) => s.id);

describe('tabs', () => {
  it('count all, online, all minus online (crashed included) and updates', () => {
    expect(worldTabs(fleet).map((t) => [t.label, t.count])).toEqual([
      ['All', 6],
      ['Online', 1],
      ['Offline', 5],
      ['Updates', 2],
    ]);
    expect(worldTabs([]).map((t) => t.count)).toEqual([0, 0, 0, 0]);
  });

  it.each<[WorldFilter, string[]]>([
    ['all', ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot']],
    ['online', ['alpha']],
    ['offline', ['charlie', 'delta', 'echo', 'foxtrot']],
    ['updates', ['bravo', 'echo']],
  ])('"%s" lists %j', (filter, expected) => {
    expect(ids(visibleWorlds(fleet, '', filter))).toEqual(expected);
  });
});

describe('search', () => {
  const worlds = [
    server('mc', { displayName: 'Survival', game: 'Minecraft', tags: ['Vanilla', 'PvE'] }),
    server('rust', { displayName: 'Rust Main', game: 'Rust', tags: ['Wipe Fridays'] }),
    server('old', { displayName: 'Legacy', game: 'Valheim', tags: undefined as unknown as string[] }),
  ];

  it.each([
    ['an empty text', '', ['old', 'rust', 'mc']],
    ['a name in other letter case', 'SURV', ['mc']],
    ['a game', 'valh', ['old']],
    ['a tag only', 'pve', ['mc']],
    ['a leading blank, matching only a text holding it', ' main', ['rust']],
    ['a leading blank that no text holds', ' surv', []],
    ['a blank inside a tag', 'e fri', ['rust']],
  ])('%s: %j', (_name, q, expected) => {
    expect(ids(visibleWorlds(worlds, q, 'all'))).toEqual(expected);
  });

  it('keeps the tab while searching', () => {
    const list = [server('a', { displayName: 'Mine A', state: 'online' }), server('b', { displayName: 'Mine B' })];
    expect(ids(visibleWorlds(list, 'mine', 'online'))).toEqual(['a']);
  });
});

it('sorts a copy by name in the locale, leaving the store order alone', () => {
  const list = [server('z', { displayName: 'zeta' }), server('e', { displayName: 'Éclair' }), server('a', { displayName: 'Alpha' })];
  expect(ids(visibleWorlds(list, '', 'all'))).toEqual(['a', 'e', 'z']);
  expect(ids(list)).toEqual(['z', 'e', 'a']);
});

describe('subtitle', () => {
  it.each([
    ['no servers', [], 0, '0 servers · all offline'],
    ['one offline server keeps "servers"', [server('a')], 0, '1 servers · all offline'],
    ['one crashed among two', [server('a', { state: 'crashed' }), server('b')], 3, '2 servers · all offline'],
    ['one online server', [server('a', { state: 'online' }), server('b')], 0, '1 server online · 0 players'],
    ['two online', [server('a', { state: 'online' }), server('b', { state: 'online' })], 7, '2 servers online · 7 players'],
  ])('%s', (_name, servers, players, expected) => {
    expect(worldsSubtitle(servers, players)).toBe(expected);
  });

  it('adds up every status entry, one without a count as 0', () => {
    const noCount = { ...status('c'), playerCount: undefined as unknown as number };
    expect(playerTotal({ a: status('a', { playerCount: 3 }), b: status('b', { playerCount: 4, state: 'offline' }), c: noCount })).toBe(7);
    expect(playerTotal({})).toBe(0);
  });
});
