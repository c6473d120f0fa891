import { describe, expect, it } from 'vitest';

import { metrics, server, status } from '../testing/fixtures';
import { counters, cpuDisplay, diskDisplay, isHot, ramDisplay, rowCells, series, sortByState, uptimeText, usagePercent } from './figures';
import { gradientId, readoutIndex, sparklinePaths } from './sparkline';

const LOW = 0.9199999999999999; // 0.08 + 1 × 0.84 in binary floating point, written shortest

describe('sparkline paths', () => {
  it.each([
    ['one sample draws nothing', [5], null],
    ['two samples: one quadratic segment', [1, 2], { line: `M 0 ${LOW} Q 0.5 ${LOW} 1 0.08`, viewBox: '0 0 1 1' }],
    ['equal values: a flat line at the bottom', [3, 3, 3], { line: `M 0 ${LOW} Q 0.5 ${LOW} 1 ${LOW} Q 1.5 ${LOW} 2 ${LOW}`, viewBox: '0 0 2 1' }],
    ['largest on top, halves in between', [0, 10, 5], { line: `M 0 ${LOW} Q 0.5 ${LOW} 1 0.08 Q 1.5 0.08 2 0.5`, viewBox: '0 0 2 1' }],
  ])('%s', (_name, data, expected) => {
    const paths = sparklinePaths(data);
    if (expected === null) return expect(paths).toBeNull();
    expect(paths).toEqual({ ...expected, area: `${expected.line} L ${data.length - 1} 1 L 0 1 Z` });
  });

  it('shares one gradient id per colour', () => {
    expect([gradientId('#7c3aed'), gradientId('#ef4444'), gradientId('##a')]).toEqual([
      'spark-grad-7c3aed',
      'spark-grad-ef4444',
      'spark-grad-#a',
    ]);
  });

  it.each([
    [0, 200, 3, 0],
    [49, 200, 3, 0],
    [50, 200, 3, 1],
    [200, 200, 3, 2],
    [260, 200, 3, 2],
    [-10, 200, 3, 0],
    [0.4, 0, 2, 0],
    [0.6, 0, 2, 1],
  ])('pointer at %s of %s px over %s samples reads sample %s', (offset, width, count, index) => {
    expect(readoutIndex(offset, width, count)).toBe(index);
  });
});

describe('thresholds and displays', () => {
  it.each([
    ['80 is not hot', 80, 100, false],
    ['80.4 is hot', 80.4, 100, true],
    ['capped at 100', 150, 100, true],
    ['a total of 0 counts as empty', 5, 0, false],
  ])('%s', (_name, value, max, hot) => {
    const percent = usagePercent(value, max);
    expect(Number.isFinite(percent)).toBe(true);
    expect(percent).toBeLessThanOrEqual(100);
    expect(isHot(percent)).toBe(hot);
  });

  it('writes CPU without decimals, RAM in GB with one, disk with none', () => {
    const m = metrics({ cpuPercent: 80.4, ramUsedMb: 4400, ramTotalMb: 16384, diskUsedGb: 120.6, diskTotalGb: 476.9 });
    expect([cpuDisplay(m), ramDisplay(m), diskDisplay(m)]).toEqual(['80%', '4.3 / 16.0 GB', '121 / 477 GB']);
  });

  it('series of zero totals are 0 and the texts stay as given', () => {
    const m = metrics({ ramUsedMb: 512, ramTotalMb: 0, diskUsedGb: 3, diskTotalGb: 0 });
    expect(series([m, metrics({ cpuPercent: 50, ramUsedMb: 1, ramTotalMb: 4, diskUsedGb: 1, diskTotalGb: 2 })])).toEqual({
      cpu: [12, 50],
      ram: [0, 25],
      disk: [0, 50],
    });
    expect([ramDisplay(m), diskDisplay(m)]).toEqual(['0.5 / 0.0 GB', '3 / 0 GB']);
  });
});

describe('uptime text', () => {
  it.each([
    [59, '59s'],
    [60, '1m'],
    [3599, '59m'],
    [3600, '1h'],
    [3660, '1h 1m'],
    [90060, '25h 1m'],
  ])('%s seconds read %s', (seconds, text) => {
    expect(uptimeText(seconds)).toBe(text);
  });
});

describe('counters', () => {
  it('counts states and flags, and sums players over every status', () => {
    const servers = [
      server('a', { state: 'online', updateAvailable: true }),
      server('b', { state: 'crashed' }),
      server('c', { state: 'offline' }),
    ];
    const statuses = { a: status('a', { playerCount: 3 }), c: status('c', { state: 'offline', playerCount: 2 }), gone: status('gone', { playerCount: 1 }) };
    expect(counters(servers, statuses)).toEqual({ servers: 3, online: 1, players: 6, crashed: 1, updates: 1 });
    expect(counters([], {})).toEqual({ servers: 0, online: 0, players: 0, crashed: 0, updates: 0 });
  });
});

describe('table cells', () => {
  const online = server('mc', { state: 'online' });
  it.each([
    ['online with no maximum', online, { playerCount: 5, maxPlayers: 0 }, '5'],
    ['online with a maximum', online, { playerCount: 5, maxPlayers: 20 }, '5/20'],
    ['offline whatever the status holds', server('mc', { state: 'offline' }), { playerCount: 5, maxPlayers: 20 }, '-'],
  ])('players %s', (_name, s, fields, text) => {
    expect(rowCells(s, status('mc', fields)).players).toBe(text);
  });

  it.each([
    ['both', online, { cpuPercent: 12.6, ramMb: 2048 }, { text: '13% CPU', hot: false }, '2.0 GB'],
    ['hot CPU only', online, { cpuPercent: 80.4, ramMb: null }, { text: '80% CPU', hot: true }, null],
    ['RAM only', online, { cpuPercent: null, ramMb: 512 }, null, '0.5 GB'],
    ['offline', server('mc', { state: 'crashed' }), { cpuPercent: 90, ramMb: 512 }, null, null],
  ])('CPU / RAM %s', (_name, s, fields, cpu, ram) => {
    expect(rowCells(s, status('mc', fields))).toMatchObject({ cpu, ram });
  });

  it('a server without a status shows "-" everywhere; an offline one keeps its version', () => {
    expect(rowCells(online, undefined)).toEqual({ players: '-', version: '-', uptime: '-', cpu: null, ram: null });
    const offline = rowCells(server('mc', { state: 'offline' }), status('mc', { state: 'offline', version: '1.20.4', uptimeSecs: 80 }));
    expect([offline.version, offline.uptime]).toEqual(['1.20.4', '-']);
    expect(rowCells(online, status('mc', { uptimeSecs: 0 })).uptime).toBe('-');
  });
});

describe('table order', () => {
  it('sorts by state rank and keeps the list order within a rank', () => {
    const list = ['online', 'unknown', 'crashed', 'offline', 'online', 'weird', 'stopping', 'starting'].map((state, i) =>
      server(`s${i}`, { state: state as never }),
    );
    expect(sortByState(list).map((s) => s.id)).toEqual(['s2', 's0', 's4', 's7', 's6', 's3', 's1', 's5']);
    expect(list[0].id).toBe('s0');
  });
});
