// Front-end figures: the built application's size (gzip) with the first screen's files
// apart from the lazily loaded ones, the time from navigation to an interactive task
// page, and opening and scrolling a task of 2,000 stored messages (paged by 100) with
// the longest main-thread task seen while scrolling.
//
// Usage: node bench/frontend_bench.mjs <path-to-qmt> [baseline-spa-dir]
// (html/dist/spa must be built). With a baseline (another build of the front end, for
// example of an earlier commit) the interactive runs alternate between the two in one
// run of the program, and the ratio of their medians is printed.
import { readFileSync, readdirSync, symlinkSync, unlinkSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { FakeProvider } from '../tests/e2e/fake_provider.mjs';
import { ORIGIN, Program, api, enterNetns, loadChromium, repeatMessages, root } from '../tests/e2e/harness.mjs';

const qmt = resolve(process.argv[2] ?? join(root, 'build/release/qmt'));
const baseline = process.argv[3] ? resolve(process.argv[3]) : null;
enterNetns(fileURLToPath(import.meta.url), baseline ? [qmt, baseline] : [qmt]);

const spa = join(root, 'html/dist/spa');
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function sizes() {
  const index = readFileSync(join(spa, 'index.html'), 'utf8');
  const first = new Set([...index.matchAll(/(?:src|href)="\/assets\/([^"]+)"/g)].map((m) => m[1]));
  let firstGz = gzipSync(index).length;
  let lazyGz = 0;
  const lazy = [];
  for (const f of readdirSync(join(spa, 'assets'))) {
    if (!/\.(js|css)$/.test(f)) continue;
    const gz = gzipSync(readFileSync(join(spa, 'assets', f))).length;
    if (first.has(f)) firstGz += gz;
    else {
      lazyGz += gz;
      lazy.push([f.replace(/-[\w-]{8}\.(js|css)$/, '.$1'), gz]);
    }
  }
  console.log(`first screen (index.html + ${first.size} files): ${kb(firstGz)} gzip (goal: under 400 KB)`);
  console.log(`lazy parts: ${kb(lazyGz)} gzip; largest: ${lazy.sort((a, b) => b[1] - a[1]).slice(0, 6).map(([n, g]) => `${n} ${kb(g)}`).join(', ')}`);
}

async function seedTask(program) {
  const fake = await new FakeProvider().start();
  const p = await api('/llm/save', { name: 'bench', base_url: fake.baseUrl, api_key: 'k', model_list: 'fake-chat' });
  const project = await api('/project/save', { title: 'bench' });
  const { task } = await api('/task/save', { project_id: project.project_id, task_id: '', title: 'two thousand' });
  fake.answer({ content: 'An answer with `code`, a list:\n\n- one\n- two\n\n```bash\nls -la\n```' });
  await api('/shell/command', { task_id: task.task_id, command: 'a question', provider_id: p.provider_id, model: 'fake-chat', mode: 'ask' });
  for (let i = 0; i < 100; i++) {
    const list = await api('/task/message/list', { task_id: task.task_id });
    if (list.message_list?.length >= 2) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  await fake.stop();
  // 1,000 copies of that question and answer: 2,000 stored messages.
  repeatMessages(program.work, task.task_id, 1000);
  return { projectId: project.project_id, taskId: task.task_id };
}

/** Opens the task page; the time it became interactive and the longest task after. */
async function openTask(browser, url) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  // Main-thread tasks over 50 ms from the start, for the second after the page is usable.
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__longTasks.push([e.startTime, e.duration]))).observe({ type: 'longtask', buffered: true });
  });
  await page.goto(url, { waitUntil: 'commit' });
  // Interactive: the input box is there, nothing covers the page, and the newest
  // answer is drawn. Checked every frame inside the page, so the time is the page's.
  const ready = await page.waitForFunction(
    () =>
      document.querySelector('textarea[data-testid="input-box"], [data-testid="input-box"] textarea') &&
      document.querySelector('.msg-result') &&
      !document.querySelector('[data-testid="backend-dialog"]') &&
      performance.now(),
    null,
    { polling: 'raf' },
  );
  const at = await ready.jsonValue();
  await page.waitForTimeout(1000);
  const after = await page.evaluate((t0) => Math.max(0, ...window.__longTasks.filter(([s, d]) => s + d > t0).map(([, d]) => d)), at);
  return { page, at, after };
}

async function scrollWholeTask(page) {
  // Every page of the task, then the whole list scrolled end to end.
  const t0 = Date.now();
  while (await page.getByTestId('load-earlier').isVisible()) {
    const n = await page.locator('.msg').count();
    await page.getByTestId('load-earlier').click();
    await page.waitForFunction((before) => document.querySelectorAll('.msg').length > before, n);
  }
  const loadAll = Date.now() - t0;
  const count = await page.locator('.msg').count();
  const scroll = await page.evaluate(async () => {
    const el = document.querySelector('[data-testid="message-scroller"]');
    const longTasks = [];
    const obs = new PerformanceObserver((l) => l.getEntries().forEach((e) => longTasks.push(e.duration)));
    obs.observe({ type: 'longtask', buffered: false });
    el.scrollTop = 0;
    const start = performance.now();
    while (el.scrollTop + el.clientHeight < el.scrollHeight - 2) {
      el.scrollTop += 400;
      await new Promise((r) => requestAnimationFrame(r));
    }
    const ms = performance.now() - start;
    await new Promise((r) => setTimeout(r, 100));
    obs.disconnect();
    return { ms, longest: longTasks.length ? Math.max(...longTasks) : 0, over50: longTasks.filter((d) => d > 50).length, height: el.scrollHeight };
  });
  console.log(`2,000-message task: ${count} messages listed after loading every page (${loadAll} ms for 19 "load earlier")`);
  console.log(`scroll end to end (${scroll.height} px, 400 px per frame): ${scroll.ms.toFixed(0)} ms; longest main-thread task ${scroll.longest.toFixed(0)} ms, ${scroll.over50} over 50 ms (goal: none)`);
}

async function main() {
  sizes();
  const program = new Program(qmt);
  await program.start();
  const { projectId, taskId } = await seedTask(program);
  const browser = await loadChromium();
  const url = `${ORIGIN}/task?project_id=${projectId}&task_id=${taskId}`;
  // The program serves its folder's html/dist/spa link on every request, so pointing the
  // link elsewhere switches the page between this build and the baseline.
  const served = join(program.work, 'html/dist/spa');
  const serve = (dir) => {
    unlinkSync(served);
    symlinkSync(dir, served);
  };
  const runs = { current: { at: [], after: [] }, baseline: { at: [], after: [] } };
  const ROUNDS = 9;
  for (let i = 0; i < ROUNDS; i++) {
    for (const which of baseline ? ['current', 'baseline'] : ['current']) {
      serve(which === 'current' ? spa : baseline);
      const { page, at, after } = await openTask(browser, url);
      runs[which].at.push(at);
      runs[which].after.push(after);
      await page.close();
    }
  }
  serve(spa);
  const line = (r) => `median ${median(r.at).toFixed(0)} ms of ${ROUNDS}, min ${Math.min(...r.at).toFixed(0)} ms`;
  console.log(`navigation to an interactive task page (newest messages of the first page of 100 drawn): ${line(runs.current)} (goal: under 500 ms)`);
  console.log(`longest main-thread task in the second after that (older messages drawn, code highlighted): median ${median(runs.current.after).toFixed(0)} ms, max ${Math.max(...runs.current.after).toFixed(0)} ms`);
  if (baseline) {
    console.log(`baseline ${baseline}, same runs interleaved: ${line(runs.baseline)}; longest task after: median ${median(runs.baseline.after).toFixed(0)} ms`);
    console.log(`ratio baseline / this build (medians): ${(median(runs.baseline.at) / median(runs.current.at)).toFixed(2)}`);
  }
  const { page } = await openTask(browser, url);
  await scrollWholeTask(page);
  await browser.close();
  await program.dispose();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
