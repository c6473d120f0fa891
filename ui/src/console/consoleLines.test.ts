import { describe, expect, it } from 'vitest';

import { MAX_HISTORY, newer, older, remember } from './commandHistory';
import { MAX_LOG_LINES, levelColour, levelLabel, levelOf, liveLine, oldestFirst, timeOfDay, withLine } from './logLines';

describe('command history', () => {
  it.each([
    ['ArrowUp with no history', [], -1, older, { index: -1, text: '' }],
    ['ArrowUp from the input', ['b', 'a'], -1, older, { index: 0, text: 'b' }],
    ['ArrowUp past the oldest stays on it', ['b', 'a'], 1, older, { index: 1, text: 'a' }],
    ['ArrowDown from an older entry', ['b', 'a'], 1, newer, { index: 0, text: 'b' }],
    ['ArrowDown from the newest empties the input', ['b', 'a'], 0, newer, { index: -1, text: '' }],
    ['ArrowDown while not browsing', ['b'], -1, newer, { index: -1, text: '' }],
  ])('%s', (_name, history, index, key, expected) => {
    expect(key(history as string[], index as number)).toEqual(expected);
  });

  it('keeps the 100 newest of 101 commands, newest first, repeats included', () => {
    let history: string[] = [];
    for (let i = 1; i <= 101; i++) history = remember(history, `cmd ${i}`);
    expect(history.length).toBe(MAX_HISTORY);
    expect([history[0], history.at(-1)]).toEqual(['cmd 101', 'cmd 2']);
    expect(remember(remember([], 'list'), 'list')).toEqual(['list', 'list']);
  });
});

describe('console lines', () => {
  it.each([
    ['[12:00] WARN disk almost full, FATAL soon', 'ERROR'],
    ['Server ERROR: port in use', 'ERROR'],
    ['WARN: slow tick', 'WARN'],
    ['warn: only lower case', 'INFO'],
    ['Done (3.2s)! For help, type "help"', 'INFO'],
  ])('%s is levelled %s', (text, level) => {
    expect(levelOf(text)).toBe(level);
  });

  it.each([
    ['DEBUG', 'DEBU', 'rgba(228,231,240,0.35)'],
    ['error', 'ERRO', '#f87171'],
    ['WARN', 'WARN', '#fbbf24'],
    ['INFO', 'INFO', 'rgba(228,231,240,0.7)'],
    ['trace', 'TRAC', 'rgba(228,231,240,0.5)'],
  ])('level %s shows %s in %s', (level, label, colour) => {
    expect([levelLabel(level), levelColour(level)]).toEqual([label, colour]);
  });

  it('past 5,000 lines each new one drops the oldest', () => {
    let lines = Array.from({ length: MAX_LOG_LINES }, (_, i) => liveLine(`line ${i}`, 0));
    lines = withLine(lines, liveLine('newest', 0));
    expect(lines.length).toBe(MAX_LOG_LINES);
    expect([lines[0].message, lines.at(-1)!.message]).toEqual(['line 1', 'newest']);
  });

  it('a live line carries the current whole second', () => {
    expect(liveLine('x', 1_700_000_000_999)).toEqual({ timestamp: 1_700_000_000, level: 'INFO', message: 'x' });
  });

  it('stored lines read oldest first; one second keeps the order the back end gave', () => {
    const stored = [
      { timestamp: 20, level: 'INFO', message: 'c' },
      { timestamp: 10, level: 'INFO', message: 'a1' },
      { timestamp: 10, level: 'INFO', message: 'a2' },
      { timestamp: 10, level: 'INFO', message: 'a3' },
    ];
    expect(oldestFirst(stored).map((l) => l.message)).toEqual(['a1', 'a2', 'a3', 'c']);
  });

  it('times are local, on the 24-hour clock', () => {
    const afternoon = new Date(2024, 0, 2, 15, 4, 5).getTime() / 1000;
    expect(timeOfDay(afternoon, 'en-US')).toBe('15:04:05');
  });
});
