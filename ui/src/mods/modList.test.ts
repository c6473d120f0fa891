import { describe, expect, it } from 'vitest';

import { mod } from '../testing/modFixtures';
import { modCounts, sectionLabels, sourceColors, typeColor, updatesText } from './modList';

const req = (id: string) => mod(id, { mandatory: true });

describe('section labels', () => {
  it.each([
    ['required only', [req('a'), req('b')], false, [false, false]],
    ['optional only', [mod('a'), mod('b')], false, [false, false]],
    ['required first', [req('a'), req('b'), mod('c'), mod('d')], true, [false, false, true, false]],
    ['alternating', [req('a'), mod('b'), req('c'), mod('d')], true, [false, true, false, true]],
    ['optional first', [mod('a'), req('b'), mod('c')], true, [false, false, true]],
    ['empty', [], false, []],
  ])('%s', (_name, mods, required, optionalBefore) => {
    expect(sectionLabels(mods)).toEqual({ required, optionalBefore });
  });
});

describe('counts', () => {
  it.each([
    ['an enabled Modrinth mod', [mod('a'), mod('b', { enabled: false, source: 'steam' })], { enabled: 1, total: 2, modrinthReady: true }],
    ['"Modrinth" in capitals', [mod('a', { source: 'Modrinth' })], { enabled: 1, total: 1, modrinthReady: true }],
    ['Modrinth but disabled', [mod('a', { enabled: false }), mod('b', { source: 'github' })], { enabled: 1, total: 2, modrinthReady: false }],
    ['nothing', [], { enabled: 0, total: 0, modrinthReady: false }],
  ])('%s', (_name, mods, expected) => {
    expect(modCounts(mods)).toMatchObject(expected);
  });

  it.each([
    [1, '· 1 update available'],
    [2, '· 2 updates available'],
  ])('%s update(s) read %j', (count, text) => {
    expect(updatesText(count)).toBe(text);
  });
});

describe('badge colours', () => {
  it.each([
    ['modrinth', '#1bd96a'],
    ['Modrinth', '#1bd96a'],
    ['CurseForge', '#f16436'],
    ['steam', '#1b9aea'],
    ['github', '#e2e8f0'],
    ['nexusmods', '#d97706'],
    ['forge', '#a78bfa'],
    ['fabric', '#4ade80'],
  ])('source %s', (source, color) => {
    expect(sourceColors(source)).toEqual({ text: color, background: `${color}18`, border: `${color}30` });
  });

  it('other sources and types fall back to the muted colour', () => {
    expect(sourceColors('local').text).toBe('rgb(var(--kv-muted))');
    expect(sourceColors('constructor').text).toBe('rgb(var(--kv-muted))');
    expect(['Framework', 'hybrid', 'PLUGIN', 'mod', 'core', 'script'].map(typeColor)).toEqual([
      '#7c3aed', '#06b6d4', '#3b82f6', 'rgb(var(--kv-muted))', '#f59e0b', 'rgb(var(--kv-muted))',
    ]);
  });
});
