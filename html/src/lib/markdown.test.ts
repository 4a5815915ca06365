import { describe, expect, it } from 'vitest';
import { ensureFeatures, loadRemoteMedia, renderMarkdown } from './markdown';

// Model output is untrusted: whatever it holds, the rendered HTML carries no script,
// no event handler, no script URL and no frame.
const hostile: [string, string][] = [
  ['script tag', '<script>alert(1)</script>hello'],
  ['event handler on an image', '<img src="x" onerror="alert(1)">'],
  ['svg with onload', '<svg onload="alert(1)"><circle r="4"/></svg>'],
  ['javascript link in markdown', '[click](javascript:alert(1))'],
  ['javascript link in html, mixed case and entities', '<a href="JaVaScRiPt&colon;alert(1)">x</a>'],
  ['data url link', '<a href="data:text/html,<script>alert(1)</script>">x</a>'],
  ['vbscript link', '[x](vbscript:msgbox)'],
  ['iframe', '<iframe src="https://example.com"></iframe>'],
  ['object and embed', '<object data="x.swf"></object><embed src="x.swf">'],
  ['form with formaction', '<form><button formaction="javascript:alert(1)">go</button></form>'],
  ['style tag', '<style>body{display:none}</style>text'],
  ['meta refresh', '<meta http-equiv="refresh" content="0;url=https://evil.example">'],
  ['base tag', '<base href="https://evil.example/">'],
  ['overlay by inline style', '<div style="position:fixed;inset:0;background:red">cover</div>'],
  ['script inside a table', '| a |\n|---|\n| <img src=x onerror=alert(1)> |'],
  ['broken tags', '<scr<script>ipt>alert(1)</script>'],
  ['math with html inside', '$\\href{javascript:alert(1)}{x}$'],
  ['html inside a code fence is text', '```html\n<script>alert(1)</script>\n```'],
  ['srcset', '<img srcset="javascript:alert(1) 1x">'],
  ['svg animate href', '<svg><a><animate attributeName="href" values="javascript:alert(1)"/><text>x</text></a></svg>'],
];

function assertSafe(html: string): void {
  const doc = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
  expect(doc.querySelector('script, iframe, object, embed, form, style, meta, base, link')).toBeNull();
  for (const el of doc.body.querySelectorAll('*')) {
    for (const attr of el.attributes) {
      expect(attr.name.startsWith('on'), `${el.tagName} ${attr.name}`).toBe(false);
      if (['href', 'src', 'xlink:href', 'action', 'formaction', 'srcset'].includes(attr.name)) {
        expect(/^\s*(javascript|vbscript|data:text)/i.test(attr.value), `${attr.name}=${attr.value}`).toBe(false);
      }
      if (attr.name === 'style') expect(/position\s*:/i.test(attr.value)).toBe(false);
    }
  }
}

describe('renderMarkdown sanitising', () => {
  it.each(hostile)('%s', async (_name, input) => {
    assertSafe(renderMarkdown(input));
    await ensureFeatures(input); // with KaTeX and the highlighter loaded as well
    assertSafe(renderMarkdown(input));
  });

  it('keeps what answers need: tables, code blocks with label and copy, links, math', async () => {
    const text = '| a | b |\n|---|---|\n| 1 | 2 |\n\n```python\nprint("hi")\n```\n\n[site](https://example.com) and $x^2$';
    await ensureFeatures(text);
    const doc = new DOMParser().parseFromString(renderMarkdown(text, { copy: 'Copy', plain: 'text' }), 'text/html');
    expect(doc.querySelector('.table-wrap table td')?.textContent).toBe('1');
    expect(doc.querySelector('.code-block .code-lang')?.textContent).toBe('python');
    expect(doc.querySelector('.code-block button.code-copy')?.textContent).toBe('Copy');
    expect(doc.querySelector('.code-block pre')?.textContent).toContain('print("hi")');
    expect(doc.querySelector('.code-block pre.shiki')).not.toBeNull();
    expect(doc.querySelector('a')?.getAttribute('href')).toBe('https://example.com');
    expect(doc.querySelector('a')?.getAttribute('target')).toBeNull();
    expect(doc.querySelector('.katex')).not.toBeNull();
  });

  it('shows a broken formula in red instead of throwing', async () => {
    await ensureFeatures('$\\frac{1}{$');
    const html = renderMarkdown('$$\\frac{1}{$$');
    expect(html).toContain('#cc0000');
  });

  it('makes attachment images absolute against the server', () => {
    const doc = new DOMParser().parseFromString(renderMarkdown('![p](/task/attachment/abc)'), 'text/html');
    expect(doc.querySelector('img')?.getAttribute('src')).toBe('http://127.0.0.1:7005/api/task/attachment/abc');
  });

  it('leaves money alone', () => {
    expect(renderMarkdown('costs $5 and $6 today')).not.toContain('math-source');
  });
});

// Answers that would make the page fetch from another address the moment they show.
const CANARY = 'https://canary.example';
const remoteLoads: [string, string][] = [
  ['markdown image', `![x](${CANARY}/md.png)`],
  ['img tag', `<img src="${CANARY}/img.png">`],
  ['protocol-relative img', '<img src="//canary.example/rel.png">'],
  ['svg image href', `<svg><image href="${CANARY}/svg.png"/></svg>`],
  ['svg image xlink:href', `<svg><image xlink:href="${CANARY}/xlink.png"/></svg>`],
  ['svg use', `<svg><use href="${CANARY}/sprite.svg#a"/></svg>`],
  ['table background', `<table background="${CANARY}/bg.png"><tr><td>x</td></tr></table>`],
  ['video poster', `<video poster="${CANARY}/poster.png" src="${CANARY}/v.mp4"></video>`],
  ['autoplay audio', `<audio autoplay src="${CANARY}/a.mp3"></audio>`],
  ['audio source', `<audio controls><source src="${CANARY}/s.mp3"></audio>`],
  ['image-set in a style', `<div style="background-image: image-set('${CANARY}/set.png' 1x)">x</div>`],
  ['url in a style', `<span style="background:url(${CANARY}/u.png)">x</span>`],
  ['escaped url in a style', `<span style="background:u\\72l(${CANARY}/e.png)">x</span>`],
  ['link prefetch', `<link rel="prefetch" href="${CANARY}/p">`],
  ['img srcset', `<img srcset="${CANARY}/s.png 1x">`],
  ['picture source', `<picture><source srcset="${CANARY}/pic.png"><img alt="p"></picture>`],
];

describe('remote resources in answers', () => {
  it.each(remoteLoads)('%s loads nothing before a click', (_name, input) => {
    const doc = new DOMParser().parseFromString(`<body>${renderMarkdown(input)}</body>`, 'text/html');
    for (const el of doc.body.querySelectorAll('*')) {
      for (const attr of el.attributes) {
        if (attr.name.startsWith('data-remote-')) continue;
        expect(attr.value.includes('canary.example'), `${el.tagName} ${attr.name}=${attr.value}`).toBe(false);
      }
      expect(el.hasAttribute('autoplay')).toBe(false);
    }
  });

  it('shows local and data: images at once and remote media after a click', () => {
    const dataPng = 'data:image/png;base64,iVBORw0KGgo=';
    const host = document.createElement('div');
    host.innerHTML = renderMarkdown(
      `![a](/task/attachment/1) ![d](${dataPng}) ![r](${CANARY}/r.png)\n\n<video poster="${CANARY}/p.png" src="${CANARY}/v.mp4"></video>`,
    );
    const [local, data, remote] = [...host.querySelectorAll('img')];
    expect(local.getAttribute('src')).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/api\/task\/attachment\/1$/);
    expect(data.getAttribute('src')).toBe(dataPng);
    expect(remote.hasAttribute('src')).toBe(false);

    expect(loadRemoteMedia(local)).toBe(false);
    expect(loadRemoteMedia(remote)).toBe(true);
    expect(remote.getAttribute('src')).toBe(`${CANARY}/r.png`);
    const video = host.querySelector('video')!;
    expect(video.hasAttribute('src') || video.hasAttribute('poster')).toBe(false);
    expect(loadRemoteMedia(video)).toBe(true);
    expect(video.getAttribute('src')).toBe(`${CANARY}/v.mp4`);
    expect(video.getAttribute('poster')).toBe(`${CANARY}/p.png`);
  });
});
