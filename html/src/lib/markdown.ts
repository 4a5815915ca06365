// Markdown of model output (answers, thinking): tables, fenced code highlighted by
// shiki in everforest-light/dark with a language label and a copy button, KaTeX
// formulas. Model output is untrusted: the HTML goes through DOMPurify before it is
// shown, links are only http(s)/mailto and open outside the application, and
// attachment images are made absolute against the server address. Nothing in an answer
// loads from another address until the user asks: remote images, video and audio wait
// for a click (their address is kept in data-remote-src / data-remote-poster), every
// other remote reference (SVG images, backgrounds, CSS images) is dropped; this
// server's attachments and data: images show at once.
//
// KaTeX and the highlighter load on first need (they are large); until then formulas
// show as their source and code as plain text. `features.version` changes when one
// has loaded, so views render again.
import MarkdownItCtor, { type MarkdownIt } from 'markdown-it';
import DOMPurify from 'dompurify';
import { reactive } from 'vue';
import { SERVER_ORIGIN, absoluteUrl } from '@/api/http';
import { mathPlugin } from './math';

export const features = reactive({ version: 0 });

type Katex = typeof import('katex').default;
type Highlighter = import('shiki/core').HighlighterCore;

let katex: Katex | null = null;
let highlighter: Highlighter | null = null;
const loadedLangs = new Set<string>();

const LANG_ALIASES: Record<string, string> = {
  js: 'javascript', javascript: 'javascript', mjs: 'javascript', jsx: 'javascript',
  ts: 'typescript', typescript: 'typescript', tsx: 'typescript',
  c: 'c', h: 'c', 'c++': 'cpp', cpp: 'cpp', cc: 'cpp', hpp: 'cpp', cxx: 'cpp',
  rust: 'rust', rs: 'rust', go: 'go', golang: 'go', vue: 'vue', html: 'html', htm: 'html',
  css: 'css', json: 'json', bash: 'bash', sh: 'bash', shell: 'bash', zsh: 'bash', console: 'bash',
  python: 'python', py: 'python', java: 'java', sql: 'sql', markdown: 'markdown', md: 'markdown',
};

// Static import() calls, so the bundler makes one lazy chunk per language.
const LANG_LOADERS: Record<string, () => Promise<unknown>> = {
  javascript: () => import('shiki/langs/javascript.mjs'),
  typescript: () => import('shiki/langs/typescript.mjs'),
  c: () => import('shiki/langs/c.mjs'),
  cpp: () => import('shiki/langs/cpp.mjs'),
  rust: () => import('shiki/langs/rust.mjs'),
  go: () => import('shiki/langs/go.mjs'),
  vue: () => import('shiki/langs/vue.mjs'),
  html: () => import('shiki/langs/html.mjs'),
  css: () => import('shiki/langs/css.mjs'),
  json: () => import('shiki/langs/json.mjs'),
  bash: () => import('shiki/langs/bash.mjs'),
  python: () => import('shiki/langs/python.mjs'),
  java: () => import('shiki/langs/java.mjs'),
  sql: () => import('shiki/langs/sql.mjs'),
  markdown: () => import('shiki/langs/markdown.mjs'),
};

/** The highlighter language of a fence's info word, or "text". */
export function codeLanguage(info: string): string {
  const word = (info || '').trim().split(/\s+/)[0]?.toLowerCase() ?? '';
  return LANG_ALIASES[word] ?? 'text';
}

function escapeHtml(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function renderMath(tex: string, display: boolean): string {
  if (!katex) return `<code class="math-source">${escapeHtml(display ? `$$${tex}$$` : `$${tex}$`)}</code>`;
  return katex.renderToString(tex, { displayMode: display, throwOnError: false, errorColor: '#cc0000', output: 'htmlAndMathml' });
}

export interface RenderLabels {
  copy: string;
  plain: string;
}
let labels: RenderLabels = { copy: 'Copy', plain: 'text' };

const md: MarkdownIt = new MarkdownItCtor({ html: true, linkify: true, breaks: false });
mathPlugin(md, () => renderMath);

md.renderer.rules.fence = (tokens, idx) => {
  const token = tokens[idx];
  const lang = codeLanguage(token.info);
  const label = (token.info || '').trim().split(/\s+/)[0] || labels.plain;
  const code = token.content.replace(/\n$/, '');
  let body: string;
  if (highlighter && lang !== 'text' && loadedLangs.has(lang)) {
    body = highlighter.codeToHtml(code, {
      lang,
      themes: { light: 'everforest-light', dark: 'everforest-dark' },
      defaultColor: false,
    });
  } else {
    body = `<pre class="shiki-plain"><code>${escapeHtml(code)}</code></pre>`;
  }
  return (
    `<div class="code-block"><div class="code-head"><span class="code-lang">${escapeHtml(label)}</span>` +
    `<button type="button" class="code-copy" data-code-copy="1">${escapeHtml(labels.copy)}</button></div>${body}</div>\n`
  );
};
md.renderer.rules.table_open = () => '<div class="table-wrap"><table>\n';
md.renderer.rules.table_close = () => '</table></div>\n';

const defaultImage = md.renderer.rules.image!;
md.renderer.rules.image = (tokens, idx, options, env, self) => {
  const src = tokens[idx].attrGet('src') ?? '';
  tokens[idx].attrSet('src', absoluteUrl(String(src)));
  return defaultImage(tokens, idx, options, env, self);
};

const SAFE_URL = /^(https?:|mailto:|#)/i;
const SAFE_DATA_IMAGE = /^data:image\/(png|jpeg|gif|webp);/i;

/** Whether a reference in model HTML stays on this machine: this server, the page itself, or a data: image. */
export function isLocalReference(value: string): boolean {
  const ref = value.trim();
  if (ref === '' || ref.startsWith('#')) return true;
  if (SAFE_DATA_IMAGE.test(ref)) return true;
  let url: URL;
  try {
    url = new URL(ref, typeof location !== 'undefined' ? location.href : SERVER_ORIGIN);
  } catch {
    return false;
  }
  const here = typeof location !== 'undefined' ? location.origin : '';
  return url.origin === new URL(SERVER_ORIGIN).origin || (here !== '' && here !== 'null' && url.origin === here);
}

// Elements whose remote source the user may choose to load (a click on the element).
const CLICK_TO_LOAD = new Set(['IMG', 'VIDEO', 'AUDIO', 'SOURCE']);
// Attributes that make the browser fetch something.
const FETCHING_ATTRS = ['src', 'poster', 'href', 'xlink:href', 'background', 'data', 'lowsrc', 'dynsrc'];
// A style that can fetch (url(), image-set(), @import), escape its way past this test,
// or cover the page.
const UNSAFE_STYLE = /url\s*\(|image-set\s*\(|@import|\\|expression\s*\(|position\s*:/i;

let hooksInstalled = false;
function installHooks(): void {
  if (hooksInstalled) return;
  hooksInstalled = true;
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    const el = node as Element;
    if (el.tagName === 'A') {
      const href = el.getAttribute('href') ?? '';
      if (!SAFE_URL.test(href.trim())) el.removeAttribute('href');
      el.removeAttribute('target');
      el.setAttribute('rel', 'noopener noreferrer');
    } else {
      for (const name of FETCHING_ATTRS) {
        const value = el.getAttribute(name);
        if (value === null || isLocalReference(value)) continue;
        el.removeAttribute(name);
        if (CLICK_TO_LOAD.has(el.tagName) && (name === 'src' || name === 'poster') && /^\s*https?:/i.test(value)) {
          el.setAttribute(name === 'src' ? 'data-remote-src' : 'data-remote-poster', value.trim());
          el.setAttribute('data-remote-media', '');
        }
      }
    }
    if (el.tagName === 'IMG' && el.hasAttribute('src') && !/^(https?:|data:)/i.test((el.getAttribute('src') ?? '').trim())) {
      el.removeAttribute('src');
    }
    // KaTeX and shiki use inline styles; nothing else in answers may fetch or position itself over the page.
    const style = el.getAttribute('style');
    if (style && UNSAFE_STYLE.test(style)) el.removeAttribute('style');
  });
}

/** Loads the remote media of a clicked element the sanitiser held back; false when it had none. */
export function loadRemoteMedia(el: Element): boolean {
  const holder = el.closest('[data-remote-media]');
  if (!holder) return false;
  const targets = [holder, ...holder.querySelectorAll('[data-remote-media]')];
  for (const t of targets) {
    const src = t.getAttribute('data-remote-src');
    const poster = t.getAttribute('data-remote-poster');
    if (src && /^https?:/i.test(src)) t.setAttribute('src', src);
    if (poster && /^https?:/i.test(poster)) t.setAttribute('poster', poster);
    t.removeAttribute('data-remote-src');
    t.removeAttribute('data-remote-poster');
    t.removeAttribute('data-remote-media');
  }
  if (holder instanceof HTMLMediaElement) holder.load();
  return true;
}

/** Sanitises HTML from untrusted text for v-html. */
export function sanitizeHtml(html: string): string {
  installHooks();
  return DOMPurify.sanitize(html, {
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed', 'base', 'meta', 'link'],
    FORBID_ATTR: ['formaction', 'srcset', 'action', 'autoplay', 'ping'],
  });
}

/** Renders Markdown to sanitised HTML. */
export function renderMarkdown(text: string, texts: RenderLabels = labels): string {
  labels = texts;
  const html = md.render(text ?? '');
  // Our own copy buttons are taken out before sanitising (buttons are forbidden in
  // model HTML) and put back as marked, attribute-free buttons.
  const marker = 'data-code-copy="1"';
  const withMarks = html.replace(
    new RegExp(`<button type="button" class="code-copy" ${marker}>([^<]*)</button>`, 'g'),
    '<span class="code-copy-slot">$1</span>',
  );
  const clean = sanitizeHtml(withMarks);
  return clean.replace(/<span class="code-copy-slot">([^<]*)<\/span>/g, '<button type="button" class="code-copy">$1</button>');
}

function needsMath(text: string): boolean {
  return /\$[^$\s]|\\\(|\\\[/.test(text);
}

function fencedLanguages(text: string): string[] {
  const out = new Set<string>();
  for (const m of text.matchAll(/^\s*(?:```|~~~)\s*([^\s`]+)/gm)) {
    const lang = codeLanguage(m[1]);
    if (lang !== 'text') out.add(lang);
  }
  return [...out];
}

let katexLoading: Promise<void> | null = null;
let shikiLoading: Promise<void> | null = null;
// One load per language however many messages ask for it at once.
const langLoading = new Map<string, Promise<void>>();

async function loadKatex(): Promise<void> {
  katexLoading ??= (async () => {
    const [mod] = await Promise.all([import('katex'), import('katex/dist/katex.min.css')]);
    katex = mod.default;
    features.version++;
  })();
  return katexLoading;
}

async function loadHighlighter(): Promise<void> {
  shikiLoading ??= (async () => {
    const [{ createHighlighterCore }, { createJavaScriptRegexEngine }, light, dark] = await Promise.all([
      import('shiki/core'),
      import('shiki/engine/javascript'),
      import('shiki/themes/everforest-light.mjs'),
      import('shiki/themes/everforest-dark.mjs'),
    ]);
    highlighter = await createHighlighterCore({
      themes: [light.default, dark.default],
      langs: [],
      engine: createJavaScriptRegexEngine(),
    });
  })();
  return shikiLoading;
}

function loadLanguage(lang: string): Promise<void> {
  let loading = langLoading.get(lang);
  if (!loading) {
    loading = (async () => {
      const [mod] = (await Promise.all([LANG_LOADERS[lang](), loadHighlighter()])) as [{ default: any }, void];
      await highlighter!.loadLanguage(mod.default);
      loadedLangs.add(lang);
      features.version++;
    })();
    langLoading.set(lang, loading);
  }
  return loading;
}

/**
 * Whether `text` would render differently once something still loading has arrived
 * (KaTeX, a highlighter language). Only such views need to follow `features.version`.
 */
export function awaitsFeatures(text: string): boolean {
  if (!text) return false;
  if (!katex && needsMath(text)) return true;
  return fencedLanguages(text).some((l) => !loadedLangs.has(l) && LANG_LOADERS[l]);
}

/** Whether `text` has fenced code, whose header shows the labels of the language. */
export function hasFence(text: string): boolean {
  return /^\s*(?:```|~~~)/m.test(text);
}

/** Loads what `text` needs (KaTeX, highlighter languages); resolves when ready. */
export async function ensureFeatures(text: string): Promise<void> {
  if (!text) return;
  const jobs: Promise<void>[] = [];
  if (!katex && needsMath(text)) jobs.push(loadKatex());
  for (const l of fencedLanguages(text)) if (!loadedLangs.has(l) && LANG_LOADERS[l]) jobs.push(loadLanguage(l));
  try {
    await Promise.all(jobs);
  } catch {
    /* a chunk that fails to load leaves plain text; the answer stays readable */
  }
}
