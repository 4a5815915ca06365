import { describe, expect, it } from 'vitest';
import { capOutput, lastLines, lineCount } from './outputFold';

const seq = (n: number) => Array.from({ length: n }, (_, i) => String(i + 1)).join('\n');

describe('output folding', () => {
  it('keeps the head and the tail of a long output, at whole lines, and folds to its end', () => {
    const text = seq(100000); // about 590 KB
    const max = 256 * 1024;
    const c = capOutput(text, max);
    expect(c.head.length + c.tail.length).toBeLessThanOrEqual(max);
    expect(c.omitted).toBe(text.length - c.head.length - c.tail.length);
    expect(c.head.startsWith('1\n2\n3\n')).toBe(true);
    expect(c.tail.endsWith('\n99999\n100000')).toBe(true);
    // Both pieces are whole lines of the text: no number cut in half.
    const lines = new Set(text.split('\n'));
    for (const piece of [c.head, c.tail]) for (const l of piece.split('\n')) expect(lines.has(l), l).toBe(true);
    expect(c.head.split('\n').at(-1)).toBe(String(c.head.split('\n').length));
    const folded = lastLines(c.tail, 30);
    expect(folded.split('\n')).toEqual(Array.from({ length: 30 }, (_, i) => String(99971 + i)));
  });

  it('leaves short outputs whole', () => {
    const cases: [string, number, string][] = [
      ['', 0, ''],
      ['one', 1, 'one'],
      ['a\nb\nc\n', 3, 'b\nc\n'],
      [seq(5), 5, '4\n5'],
    ];
    for (const [text, count, lastTwo] of cases) {
      expect(capOutput(text, 100)).toEqual({ head: text, tail: '', omitted: 0 });
      expect(lineCount(text), text).toBe(count);
      expect(lastLines(text, 2), text).toBe(lastTwo);
    }
    expect(lastLines('a\nb', 5)).toBe('a\nb');
  });
});
