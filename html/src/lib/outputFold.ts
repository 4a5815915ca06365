// How much of a command's output enters the page, and what its folded view shows. For
// command output the end matters most: a cut keeps the head and the tail (each ending
// at whole lines), and the folded view is the last lines.

export interface CappedOutput {
  head: string;
  tail: string;
  /** Characters left out between head and tail; 0 when the whole text is kept. */
  omitted: number;
}

/** Keeps at most `max` characters: a quarter from the start, the rest from the end. */
export function capOutput(text: string, max: number): CappedOutput {
  if (text.length <= max) return { head: text, tail: '', omitted: 0 };
  let head = text.slice(0, Math.floor(max / 4));
  const headCut = head.lastIndexOf('\n');
  if (headCut > 0) head = head.slice(0, headCut);
  let tail = text.slice(text.length - (max - head.length));
  const tailCut = tail.indexOf('\n');
  if (tailCut >= 0 && tailCut < tail.length - 1) tail = tail.slice(tailCut + 1);
  return { head, tail, omitted: text.length - head.length - tail.length };
}

/** The last `n` lines of `text`. */
export function lastLines(text: string, n: number): string {
  let at = text.endsWith('\n') ? text.length - 1 : text.length;
  for (let i = 0; i < n; i++) {
    at = text.lastIndexOf('\n', at - 1);
    if (at < 0) return text;
  }
  return text.slice(at + 1);
}

/** The number of lines of `text` (a final line break does not start one). */
export function lineCount(text: string): number {
  if (!text) return 0;
  let n = 1;
  for (let i = text.indexOf('\n'); i >= 0 && i < text.length - 1; i = text.indexOf('\n', i + 1)) n++;
  return n;
}
