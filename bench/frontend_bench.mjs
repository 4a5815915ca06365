// Front-end figures: the built application's size (gzip) with the first screen's files
// apart from the lazily loaded ones, the time from navigation to an interactive task
// page, and opening and scrolling a task of 2,000 stored messages (paged by 100) with
// the longest main-thread task seen while scrolling.
//
// Usage: node bench/frontend_bench.mjs <path-to-qmt>   (html/dist/spa must be built)
import { readFileSync, readdirSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { execFileSync } from 'node:child_process';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { FakeProvider } from '../tests/e2e/fake_provider.mjs';
import { ORIGIN, Program, api, enterNetns, loadChromium, root } from '../tests/e2e/harness.mjs';

const qmt = resolve(process.argv[2] ?? join(root, 'build/release/qmt'));
enterNetns(fileURLToPath(import.meta.url), [qmt]);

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
  await program.stop();
  await fake.stop();
  // 1,000 copies of that question and answer: 2,000 stored messages.
  const db = join(program.work, 'data/db/ai.sqlite3');
  const cols = execFileSync('sqlite3', [db, "select group_concat(name, ',') from pragma_table_info('task_message_records') where name <> 'id'"]).toString().trim();
  execFileSync('sqlite3', [db, `with recursive n(i) as (select 1 union all select i + 1 from n where i < 999) insert into task_message_records (${cols}) select ${cols} from task_message_records, n order by n.i, task_message_records.id`]);
  await program.start();
  return { projectId: project.project_id, taskId: task.task_id };
}

async function main() {
  sizes();
  const program = new Program(qmt);
  await program.start();
  const { projectId, taskId } = await seedTask(program);
  const browser = await loadChromium();
  const url = `${ORIGIN}/task?project_id=${projectId}&task_id=${taskId}`;
  const times = [];
  for (let i = 0; i < 7; i++) {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(url, { waitUntil: 'commit' });
    await page.locator('textarea[data-testid="input-box"], [data-testid="input-box"] textarea').first().waitFor();
    await page.locator('.msg-result').first().waitFor();
    times.push(await page.evaluate(() => performance.now()));
    if (i < 6) await page.close();
    else {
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
  }
  console.log(`navigation to an interactive task page (first page of 100 messages shown): median ${median(times).toFixed(0)} ms of 7, min ${Math.min(...times).toFixed(0)} ms (goal: under 500 ms)`);
  await browser.close();
  await program.dispose();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
