import { describe, expect, it } from 'vitest';

import { ageText, hostFigures, serverInitials } from './format';

describe('ageText', () => {
  const now = 10_000_000;
  it.each([
    [0, '0s ago'],
    [59_999, '59s ago'],
    [60_000, '1m ago'],
    [3_599_999, '59m ago'],
    [61 * 60_000, '1h ago'],
    [25 * 3_600_000, '25h ago'],
    [-5_000, '0s ago'],
  ])('%i ms ago reads %j', (ago, text) => {
    expect(ageText(now - ago, now)).toBe(text);
  });
});

describe('hostFigures', () => {
  it.each([
    [80, '80%', false],
    [80.4, '80%', true],
    [12.5, '13%', false],
  ])('CPU %d shows %j, high=%s', (cpu, text, high) => {
    expect(hostFigures(cpu, 0, 0)).toMatchObject({ cpu: text, cpuHigh: high });
  });

  it('memory in whole gibibytes', () => {
    expect(hostFigures(0, 4400, 16000).ram).toBe('4/16GB');
  });
});

describe('serverInitials', () => {
  it.each([
    ['Velmora SMP', 'VE'],
    ['x', 'X'],
    ['', '??'],
    [null, '??'],
    ['😀ab', '😀A'],
  ])('%j gives %j', (name, initials) => {
    expect(serverInitials(name)).toBe(initials);
  });
});
