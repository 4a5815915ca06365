// Finding literal text: where a query occurs (letter case ignored), and a text cut into
// pieces with the occurrences marked, for drawing without HTML.

/** Start offsets of every occurrence of `query` in `text`, not overlapping. */
export function findAll(text: string, query: string): number[] {
  if (!query) return [];
  const hay = text.toLowerCase();
  const needle = query.toLowerCase();
  // Lower-casing keeps the length of almost every text; where it does not (a few
  // special letters), offsets would drift, so those are searched as they are.
  const folded = hay.length === text.length && needle.length === query.length;
  const h = folded ? hay : text;
  const n = folded ? needle : query;
  const at: number[] = [];
  for (let i = h.indexOf(n); i >= 0; i = h.indexOf(n, i + n.length)) at.push(i);
  return at;
}

export interface Piece {
  text: string;
  hit: boolean;
}

/** `text` as pieces, the occurrences of `query` marked. */
export function markHits(text: string, query: string): Piece[] {
  const q = query.trim();
  const out: Piece[] = [];
  let from = 0;
  for (const at of findAll(text, q)) {
    if (at > from) out.push({ text: text.slice(from, at), hit: false });
    out.push({ text: text.slice(at, at + q.length), hit: true });
    from = at + q.length;
  }
  if (from < text.length || !out.length) out.push({ text: text.slice(from), hit: false });
  return out;
}
