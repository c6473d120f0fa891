import { describe, expect, it } from 'vitest';

import { changelogEntries, newsColor, newsItems } from './panelRecords';

describe('panel records from outside data', () => {
  it('news: texts and numbers shown as text, anything else empty, non-objects skipped', () => {
    const reply = [
      { id: 1, type: 'UPDATE', title: 'Patch', body: '<b>bold</b>', date: '2026-01-02' },
      'a text',
      null,
      [1, 2],
      { id: 'n2', type: 7, title: { nested: true }, body: ['x'], date: false },
    ];
    expect(newsItems(reply)).toEqual([
      { id: '1', type: 'UPDATE', title: 'Patch', body: '<b>bold</b>', date: '2026-01-02' },
      { id: 'n2', type: '7', title: '', body: '', date: '' },
    ]);
  });

  it('changelog: a non-array items is empty; item entries follow the text rule', () => {
    expect(
      changelogEntries([
        { version: '1.2', date: 'today', items: ['one', 2, { x: 1 }] },
        { version: 3, items: 'not a list' },
        42,
      ]),
    ).toEqual([
      { version: '1.2', date: 'today', items: ['one', '2', ''] },
      { version: '3', date: '', items: [] },
    ]);
  });

  it.each([{ error: 'nope' }, 'text', null, 5])('a reply that is not an array (%o) is empty', (reply) => {
    expect(newsItems(reply)).toEqual([]);
    expect(changelogEntries(reply)).toEqual([]);
  });

  it.each([
    ['UPDATE', '#7c3aed'],
    ['EVENT', '#f59e0b'],
    ['NEWS', '#3b82f6'],
    ['MAINTENANCE', '#ef4444'],
    ['update', '#123456'],
    ['toString', '#123456'],
    ['', '#123456'],
  ])('badge colour of %s', (type, color) => {
    expect(newsColor(type, '#123456')).toBe(color);
  });
});
