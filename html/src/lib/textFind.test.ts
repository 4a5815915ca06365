import { describe, expect, it } from 'vitest';
import { findAll, markHits } from './textFind';

describe('findAll', () => {
  it.each([
    ['error: Error ERROR', 'error', [0, 7, 13]],
    ['aaaa', 'aa', [0, 2]], // not overlapping: a match never starts inside the last one
    ['a.b*c (x)', '.b*', [1]], // pattern characters are text
    ['日志 日志', '日志', [0, 3]],
    ['nothing', 'absent', []],
    ['any', '', []],
  ])('%s / %s', (text, query, want) => {
    expect(findAll(text, query)).toEqual(want);
  });

  it('keeps offsets right when lower-casing changes the length', () => {
    // "İ" lower-cases to two code units; the search then runs on the text as it is.
    const text = 'İstanbul x İ';
    for (const at of findAll(text, 'İ')) expect(text.slice(at, at + 1)).toBe('İ');
    expect(findAll(text, 'x')).toEqual([9]);
  });
});

describe('markHits', () => {
  it('cuts the text around each hit, keeping every character', () => {
    const pieces = markHits('Start nginx, then NGINX -t', ' nginx ');
    expect(pieces).toEqual([
      { text: 'Start ', hit: false },
      { text: 'nginx', hit: true },
      { text: ', then ', hit: false },
      { text: 'NGINX', hit: true },
      { text: ' -t', hit: false },
    ]);
    expect(pieces.map((p) => p.text).join('')).toBe('Start nginx, then NGINX -t');
  });

  it('gives the whole text unmarked without a query or a hit', () => {
    expect(markHits('plain', '')).toEqual([{ text: 'plain', hit: false }]);
    expect(markHits('', 'x')).toEqual([{ text: '', hit: false }]);
  });
});
