// Marking text in the page without touching its DOM (Vue owns those nodes): ranges
// registered with the CSS Custom Highlight API, styled by ::highlight(name). Where the
// browser lacks the API nothing is marked and callers keep their other cues.
import { findAll } from './textFind';

interface HighlightRegistry {
  set(name: string, highlight: unknown): void;
  delete(name: string): void;
}
type HighlightCtor = new (...ranges: Range[]) => unknown;

function registry(): { reg: HighlightRegistry; Highlight: HighlightCtor } | null {
  const reg = (globalThis.CSS as unknown as { highlights?: HighlightRegistry } | undefined)?.highlights;
  const Highlight = (globalThis as unknown as { Highlight?: HighlightCtor }).Highlight;
  return reg && Highlight ? { reg, Highlight } : null;
}

/**
 * Sent (a CustomEvent whose detail is the query) to the parts of a message that hold text
 * out of sight, such as a folded command output, before its hits are marked: each shows
 * the text when it holds the query.
 */
export const REVEAL_TEXT_EVENT = 'qmt-reveal-text';

/** Brings `range` into the middle of each scrolling box around it, innermost first. */
export function scrollRangeIntoView(range: Range): void {
  let box = range.startContainer.parentElement;
  for (; box; box = box.parentElement) {
    if (box.scrollHeight <= box.clientHeight + 1) continue;
    const overflow = getComputedStyle(box).overflowY;
    if (overflow !== 'auto' && overflow !== 'scroll') continue;
    const r = range.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    box.scrollTop += r.top - b.top - (b.height - r.height) / 2;
  }
}

/** Ranges of every occurrence of `query` within the text nodes under `root`. */
export function rangesOf(root: Node, query: string): Range[] {
  const out: Range[] = [];
  if (!query) return out;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    for (const at of findAll(n.nodeValue ?? '', query)) {
      const r = document.createRange();
      r.setStart(n, at);
      r.setEnd(n, at + query.length);
      out.push(r);
    }
  }
  return out;
}

/** Shows `ranges` as the highlight `name` (replacing what it showed); none clears it. */
export function showHighlight(name: string, ranges: Range[]): void {
  const api = registry();
  if (!api) return;
  if (ranges.length) api.reg.set(name, new api.Highlight(...ranges));
  else api.reg.delete(name);
}
