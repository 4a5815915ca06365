// A markdown-it rule set for formulas: $…$ and \(…\) inline, $$…$$ and \[…\] as blocks
// (also inline on one line). Rendering goes through a function given by the caller, so
// the renderer can run before KaTeX has loaded.
import type { MarkdownIt, StateBlock, StateInline } from 'markdown-it';

export type MathRender = (tex: string, display: boolean) => string;

function inlineMath(state: StateInline, silent: boolean): boolean {
  const src = state.src;
  const pos = state.pos;
  let open: string;
  let close: string;
  if (src.startsWith('$$', pos)) [open, close] = ['$$', '$$'];
  else if (src[pos] === '$') [open, close] = ['$', '$'];
  else if (src.startsWith('\\(', pos)) [open, close] = ['\\(', '\\)'];
  else if (src.startsWith('\\[', pos)) [open, close] = ['\\[', '\\]'];
  else return false;

  const start = pos + open.length;
  let end = start;
  for (;;) {
    end = src.indexOf(close, end);
    if (end < 0) return false;
    if (src[end - 1] === '\\' && open === '$') {
      end += 1;
      continue;
    }
    break;
  }
  const tex = src.slice(start, end);
  if (!tex.trim()) return false;
  // "$5 and $6" is money, not a formula: a single-dollar formula hugs its delimiters.
  if (open === '$' && (/^\s/.test(tex) || /\s$/.test(tex) || /^\d/.test(src.slice(end + 1)))) return false;
  if (!silent) {
    const token = state.push('math_inline', 'math', 0);
    token.content = tex;
    token.markup = open;
    token.meta = { display: open === '$$' || open === '\\[' };
  }
  state.pos = end + close.length;
  return true;
}

function blockMath(state: StateBlock, startLine: number, endLine: number, silent: boolean): boolean {
  const lineText = (n: number) => state.src.slice(state.bMarks[n] + state.tShift[n], state.eMarks[n]);
  const first = lineText(startLine);
  let open: string;
  let close: string;
  if (first.startsWith('$$')) [open, close] = ['$$', '$$'];
  else if (first.startsWith('\\[')) [open, close] = ['\\[', '\\]'];
  else return false;

  const rest = first.slice(open.length);
  let content: string;
  let next = startLine;
  if (rest.trimEnd().endsWith(close) && rest.trim().length >= close.length) {
    content = rest.trimEnd().slice(0, -close.length);
  } else {
    const lines = [rest];
    let found = false;
    for (next = startLine + 1; next < endLine; next++) {
      const l = lineText(next);
      if (l.trimEnd().endsWith(close)) {
        lines.push(l.trimEnd().slice(0, -close.length));
        found = true;
        break;
      }
      lines.push(l);
    }
    if (!found) return false;
    content = lines.join('\n');
  }
  if (silent) return true;
  const token = state.push('math_block', 'math', 0);
  token.block = true;
  token.content = content.trim();
  token.map = [startLine, next + 1];
  state.line = next + 1;
  return true;
}

export function mathPlugin(md: MarkdownIt, render: () => MathRender): void {
  md.inline.ruler.after('escape', 'math_inline', inlineMath);
  md.block.ruler.after('blockquote', 'math_block', blockMath, { alt: ['paragraph', 'reference', 'blockquote', 'list'] });
  md.renderer.rules.math_inline = (tokens, idx) => render()(tokens[idx].content, Boolean(tokens[idx].meta?.display));
  md.renderer.rules.math_block = (tokens, idx) => `<div class="math-block">${render()(tokens[idx].content, true)}</div>\n`;
}
