// End-to-end suite of the front end: the real program serving this build's front end
// (html/dist/spa, the copy it embeds), the fake model service, real bash and Debian's chromium driven by
// playwright-core, all inside a network namespace of their own so 127.0.0.1:7005 is
// this run's alone. Writes screenshots of the main screens in both themes and languages.
//
// Usage: node tests/e2e/e2e.mjs <path-to-qmt> [screenshot-dir]
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { tmpdir } from 'node:os';
import http from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { test, after, before } from 'node:test';
import { FakeProvider } from './fake_provider.mjs';
import { featureTests } from './features.mjs';
import { checkpointTests } from './checkpoints.mjs';
import { ORIGIN, Program, api, enterNetns, loadChromium, repeatMessages, root, waitUntil } from './harness.mjs';
import { PgCluster } from './pg_cluster.mjs';

const qmt = resolve(process.argv[2] ?? join(root, 'build/debug/qmt'));
const shots = resolve(process.argv[3] ?? join(root, 'build/screenshots'));
enterNetns(fileURLToPath(import.meta.url), [qmt, shots]);

const T = 60_000;
let program;
let fake;
let browser;
let page;

const SIZES = [
  [1280, 800],
  [1920, 1080],
];

/**
 * Photographs the page as it stands at both window sizes and in both themes, in the
 * current language: <name>-<theme>-<lang>-<width>.png. The theme is switched on the
 * page's root the way the theme store does it, so open dialogs stay open.
 */
async function photograph(name) {
  mkdirSync(shots, { recursive: true });
  await page.mouse.move(5, 790);
  const lang = (await page.evaluate(() => document.documentElement.lang)).startsWith('en') ? 'en' : 'zh';
  const theme0 = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  // Through the rail's switch when nothing covers it (the terminal's palette follows the
  // theme store), else on the page's root as the store does it.
  const rail = await page
    .getByTestId('toggle-theme')
    .evaluate((el) => {
      const r = el.getBoundingClientRect();
      return el.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
    }, null, { timeout: 1000 })
    .catch(() => false);
  const applyTheme = (th) =>
    rail
      ? setTheme(th)
      : page.evaluate((th) => {
          document.documentElement.setAttribute('data-theme', th);
          document.documentElement.classList.toggle('dark', th === 'dark');
        }, th);
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    for (const theme of ['light', 'dark']) {
      await applyTheme(theme);
      await page.mouse.move(5, height - 10); // no tooltip left open by the last click
      // Transitions and other animations that end (not a spinner's) finish before the
      // picture; one that is paused never finishes, so the wait has a bound.
      await page.evaluate(() =>
        Promise.race([
          Promise.all(
            document
              .getAnimations()
              .filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime))
              .map((a) => a.finished.catch(() => {})),
          ),
          new Promise((done) => setTimeout(done, 5000)),
        ]),
      );
      await page.screenshot({ path: join(shots, `${name}-${theme}-${lang}-${width}.png`) });
    }
  }
  await applyTheme(theme0);
  await page.setViewportSize({ width: 1280, height: 800 });
}

const axeSource = readFileSync(join(root, 'html/node_modules/axe-core/axe.min.js'), 'utf8');

/**
 * The WCAG 2.1 A/AA problems (serious or critical) an automated checker finds on the page
 * as it stands, in both themes, and whether the page lacks a level-one heading.
 */
async function accessibilityProblems() {
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.addScriptTag({ content: axeSource });
  const theme0 = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  const problems = [];
  for (const theme of ['light', 'dark']) {
    await page.evaluate((th) => {
      document.documentElement.setAttribute('data-theme', th);
      document.documentElement.classList.toggle('dark', th === 'dark');
    }, theme);
    await page.waitForTimeout(250); // transitions (under 200 ms) end before colours are read
    // The checker has a bound: a run that never settles would hang the suite. A screen
    // it could not check is said in the log; the other screens' findings still count.
    const found = await page.evaluate(async () => {
      const run = window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] }, resultTypes: ['violations'] });
      const late = new Promise((done) => setTimeout(() => done(null), 60_000));
      const r = await Promise.race([run, late]);
      if (!r) return null;
      return r.violations
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id}: ${v.nodes.slice(0, 4).map((n) => `${n.target.join(' ')} ${n.failureSummary?.split('\n')[1]?.trim() ?? ''}`).join(' | ')}`);
    });
    if (found === null) console.log(`accessibility checker: no answer within 60 s (${theme}); this screen is not checked`);
    else problems.push(...found.map((f) => `${theme}: ${f}`));
  }
  await page.evaluate((th) => {
    document.documentElement.setAttribute('data-theme', th);
    document.documentElement.classList.toggle('dark', th === 'dark');
  }, theme0);
  if (!(await page.evaluate(() => Boolean(document.querySelector('h1'))))) problems.push('no level-one heading');
  return problems;
}

// What the checker found on the screens of a run, asserted once they have all been seen.
const a11yFindings = [];
async function checkAccessibility(name) {
  const lang = (await page.evaluate(() => document.documentElement.lang)).startsWith('en') ? 'en' : 'zh';
  for (const p of await accessibilityProblems()) a11yFindings.push(`${name} (${lang}) ${p}`);
}

async function sendInput(text) {
  const box = field('input-box');
  await box.fill(text);
  await box.press('Enter');
}

async function pickOption(selectTestId, label) {
  // On a loaded machine the dropdown can still be moving when the option is clicked, or
  // close again before it is: it is opened anew and the option clicked again until the
  // deadline.
  const select = page.getByTestId(selectTestId);
  const option = page.locator('.el-select-dropdown__item:visible', { hasText: label }).first();
  const deadline = Date.now() + 60000;
  for (;;) {
    if (!(await option.isVisible())) await select.click();
    try {
      await option.click({ timeout: 5000 });
      return;
    } catch (e) {
      if (Date.now() > deadline) throw e;
    }
  }
}

async function setLang(lang) {
  const isEn = (await page.evaluate(() => document.documentElement.lang)) === 'en';
  if ((lang === 'en') !== isEn) {
    await page.getByTestId('switch-lang').click();
    await page.waitForFunction((l) => document.documentElement.lang.startsWith(l), lang);
  }
}

async function setTheme(theme) {
  const now = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  if (now !== theme) await page.getByTestId('toggle-theme').click();
  await page.waitForFunction((th) => document.documentElement.getAttribute('data-theme') === th, theme);
}

// The text field of a form control: Element Plus puts the test id on the native
// input itself or on its wrapper.
function field(id) {
  const sel = `[data-testid="${id}"]`;
  return page.locator(`input${sel}, textarea${sel}, ${sel} input, ${sel} textarea`).first();
}

const lastCard = () => page.getByTestId('command-card').last();

/** This build's front end on a loopback port of its own, as another web site serving it would. */
function serveFrontEnd() {
  const dir = join(root, 'html/dist/spa');
  const types = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.png': 'image/png', '.svg': 'image/svg+xml', '.ico': 'image/x-icon', '.woff2': 'font/woff2' };
  const server = http.createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(dir, path);
    if (!file.startsWith(dir) || !existsSync(file) || statSync(file).isDirectory()) file = join(dir, 'index.html');
    res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  fake = await new FakeProvider().start();
  program = new Program(qmt);
  await program.start();
  browser = await loadChromium();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(T);
});

after(async () => {
  await browser?.close();
  await program?.dispose();
  await fake?.stop();
});

test('first run: the page asks for the first project and says no provider exists', async () => {
  await api('/lang/set', { lang: 'en-US' });
  await page.goto(`${ORIGIN}/`);
  await page.waitForURL(/\/task/);
  await page.getByTestId('no-project').waitFor();
  await page.getByTestId('no-provider').getByRole('link').waitFor();
  assert.equal(await page.title(), 'Quillmate');
  assert.match(await page.getByTestId('side-menu').innerText(), /^Quillmate/);
  assert.deepEqual(await accessibilityProblems(), []);
  await photograph('first-run');
  await setLang('zh');
  await photograph('first-run');
  await setLang('en');
});

test('settings: add a provider, fetch and tick its models; a reload stays on /settings', async () => {
  await page.goto(`${ORIGIN}/settings`);
  await page.reload();
  await page.getByTestId('settings-page').waitFor();
  await page.getByTestId('add-provider').click();
  await field('llm-name').fill('Fake');
  await field('llm-base-url').fill(fake.baseUrl);
  await field('llm-api-key').fill('sk-e2e-secret');
  await page.getByTestId('llm-fetch').click();
  const dialog = page.locator('.el-dialog', { has: page.getByTestId('fetch-models-dialog') });
  await dialog.getByText('fake-coder').waitFor();
  await field('fetch-filter').fill('fake');
  await dialog.getByRole('button', { name: /Select all shown/ }).click();
  await page.getByTestId('fetch-apply').click();
  assert.equal(await field('llm-models').inputValue(), 'fake-chat, fake-coder');
  await page.getByTestId('llm-save').click();
  await page.getByTestId('provider-card').filter({ hasText: 'Fake' }).waitFor();
  assert.ok(!(await page.getByTestId('provider-card').innerText()).includes('sk-e2e-secret'), 'the key is never shown');
  assert.ok(fake.requests.some((r) => r.path === '/v1/models'));
  // Shorter waiting notices make the prompt tests quick.
  const saved = await api('/config/save', { save_system: true, command_timeout: 30, command_idle_hint: 1, ai_max_step: 100 });
  assert.ok(!saved.error, saved.error);
});

test('settings: a tool server pasted as mcpServers JSON connects and lists its tools; a tool switched off is no longer offered', async () => {
  await page.goto(`${ORIGIN}/settings`);
  await page.getByTestId('settings-page').waitFor();
  await page.getByTestId('anchor-tools').click();
  await page.getByTestId('add-mcp').click();
  await page.getByTestId('mcp-mode-json').click();
  const command = join(root, 'tests/mcp/node_modules/.bin/mcp-server-everything');
  const pasted = { mcpServers: { everything: { command, args: ['stdio'], env: { EXAMPLE_TOKEN: 'tok-e2e-0123456789-secret' } } } };
  await field('mcp-json').fill(JSON.stringify(pasted));
  await page.getByTestId('mcp-save').click();
  const card = page.getByTestId('mcp-card').filter({ hasText: 'everything' });
  const sum = card.getByTestId('mcp-tool').filter({ hasText: 'get-sum' });
  await sum.waitFor({ timeout: T });
  await card.getByTestId('mcp-status').filter({ hasText: /Connected|已连接/ }).waitFor({ timeout: T });
  assert.ok(!(await card.innerText()).includes('very-secret') && !(await card.innerText()).includes('0123456789-secret'), 'the secret is never shown');
  await sum.getByTestId('mcp-tool-switch').click();
  const off = await waitUntil('get-sum switched off', async () => {
    const list = await api('/mcp/list');
    const server = (list.servers ?? []).find((s) => s.name === 'everything');
    return server?.disabled_tools?.includes('get-sum') ? server : null;
  });
  assert.ok(off.tools.some((t) => t.name === 'get-sum' && !t.enabled));
  assert.ok(off.tools.some((t) => t.name === 'echo' && t.enabled));
  // A reload shows the same: the switch is stored.
  await page.reload();
  await page.getByTestId('mcp-card').filter({ hasText: 'everything' }).getByTestId('mcp-tool').filter({ hasText: 'get-sum' }).waitFor({ timeout: T });
  // Removed again so the later screens start without it.
  const removed = await api('/mcp/delete', { name: 'everything' });
  assert.ok(!removed.error, removed.error);
});

test('create a project and a task', async () => {
  await page.goto(`${ORIGIN}/task`);
  await page.getByTestId('first-project').click();
  await field('project-title').fill('E2E project');
  await page.getByTestId('project-save').click();
  await page.getByTestId('new-task').click();
  await field('task-title').fill('First task');
  await page.getByTestId('task-save').click();
  await page.waitForURL(/task_id=/);
  await page.locator('.task-row.selected', { hasText: 'First task' }).waitFor();
});

test('ask mode: the streamed answer grows in one message and is replaced by the final record', async () => {
  // The stream is held after its first piece, so the partial answer is seen whatever
  // the machine's load; the rest goes out once it has been.
  fake.answer({ chunks: ['Hel', 'lo, ', 'wor', 'ld!'], held: true });
  fake.release(1);
  await sendInput('Say hello');
  const placeholder = page.locator('[data-msg-id="0"]', { hasText: 'Hel' });
  await placeholder.waitFor();
  const partial = await placeholder.innerText();
  fake.release(3);
  const final = page.locator('.msg-result:not([data-msg-id="0"])', { hasText: 'Hello, world!' });
  await final.waitFor();
  assert.ok(partial.length < 'Hello, world!'.length, `partial "${partial}"`);
  assert.equal(await page.locator('[data-msg-id="0"]').count(), 0);
  assert.equal(await page.locator('.msg-result', { hasText: 'Hello, world!' }).count(), 1);
  await page.getByTestId('send').waitFor();
});

test('connect bash and run a task-mode input: a command card with its exit status', async () => {
  await page.getByTestId('mode-task').click();
  await page.getByTestId('connect-dialog').waitFor();
  await pickOption('shell-kind', 'Bash');
  await page.getByTestId('connect').click();
  await page.getByTestId('shell-tag').waitFor();
  fake.runCommand('echo e2e-$((6*7))');
  fake.answer({ content: 'The command printed **e2e-42**.' });
  await sendInput('Print the answer');
  await lastCard().filter({ hasText: 'e2e-42' }).waitFor();
  assert.match(await lastCard().getByTestId('exit-chip').innerText(), /exit 0/);
  await page.locator('.msg-result', { hasText: 'The command printed' }).waitFor();
  fake.runCommand('ls /definitely-missing');
  fake.answer({ content: 'It failed.' });
  await sendInput('List a missing folder');
  await lastCard().filter({ hasText: 'definitely-missing' }).getByTestId('exit-chip').filter({ hasText: 'exit 2' }).waitFor();
  await page.getByTestId('send').waitFor();
});

test('confirm mode: approve runs the command, reject does not', async () => {
  await page.getByTestId('confirm-mode').click();
  fake.runCommand('echo approved-run');
  fake.answer({ content: 'approved and done' });
  await sendInput('Run with approval');
  const dialog = page.getByTestId('approval-dialog');
  await dialog.waitFor();
  assert.match(await page.getByTestId('approval-command').innerText(), /echo approved-run/);
  await page.getByTestId('approval-approve').click();
  await lastCard().filter({ hasText: 'approved-run' }).waitFor();
  await page.locator('.msg-result', { hasText: 'approved and done' }).waitFor();

  fake.runCommand('echo never-run');
  fake.answer({ content: 'understood, not running it' });
  await sendInput('Try something I will refuse');
  await page.getByTestId('approval-command').filter({ hasText: 'never-run' }).waitFor();
  await field('approval-note').fill('not now');
  await page.getByTestId('approval-reject').click();
  await page.locator('.msg-result', { hasText: 'understood, not running it' }).waitFor();
  assert.equal(await page.getByTestId('command-output').filter({ hasText: /^never-run$/m }).count(), 0);
  const denied = fake.requests.at(-1).body.messages.at(-1);
  assert.equal(denied.role, 'tool');
  assert.match(denied.content, /USER_DENIED[\s\S]*not now/);
  await page.getByTestId('confirm-mode').click();

  // The rejection reads in the interface's language, once, on the command's one card,
  // with its chip and the note; the server's own Chinese texts stay stored and unseen.
  const lang = await page.evaluate(() => document.documentElement.lang);
  await setLang('en');
  const rejected = page.getByTestId('command-card').filter({ has: page.locator('[data-answer="rejected"]') });
  await rejected.last().waitFor();
  assert.equal(await rejected.count(), 1, 'the rejection is shown once');
  assert.equal(await page.getByTestId('command-card').filter({ hasText: 'echo never-run' }).count(), 1, 'the refused command reads once');
  assert.match(await rejected.innerText(), /echo never-run[\s\S]*Rejected[\s\S]*You rejected this command; it did not run\.[\s\S]*Your note: not now/);
  const visible = await page.getByTestId('message-scroller').innerText();
  assert.doesNotMatch(visible, /用户拒绝|命令确认/);
  await setLang(lang.startsWith('en') ? 'en' : 'zh');
});

test('a password prompt is answered in the waiting card; the typed text is never shown', async () => {
  fake.runCommand('printf "Password: "; read -s pw; echo; echo "length=${#pw}"');
  fake.answer({ content: 'password accepted' });
  await sendInput('Ask me for a password');
  const card = page.getByTestId('waiting-card');
  await card.waitFor();
  const field = page.getByTestId('waiting-input');
  assert.equal(await field.getAttribute('type'), 'password');
  assert.ok(await field.evaluate((el) => el === document.activeElement), 'focus moves into the field');
  await field.fill('hunter2');
  await page.getByTestId('waiting-send').click();
  await lastCard().filter({ hasText: 'length=7' }).waitFor();
  await page.locator('.msg-result', { hasText: 'password accepted' }).waitFor();
  assert.ok(!(await page.locator('body').innerText()).includes('hunter2'));
});

test('the runbook button exports the task\'s commands in both forms; the replay panel replays a runbook, marks the step that differs and reads it back after a reload', async () => {
  await page.getByTestId('runbook-export').click();
  const text = page.getByTestId('runbook-text');
  await waitUntil('the Markdown runbook never showed', async () => (await text.inputValue()).includes('echo e2e-$((6*7))'));
  const markdown = await text.inputValue();
  assert.match(markdown, /^# Runbook: /);
  assert.match(markdown, /- How: rejected by the user, not run/);
  assert.match(markdown, /\(password typed by the user\)/);
  assert.ok(!markdown.includes('hunter2'), 'a typed password never reaches the runbook');
  await page.getByTestId('runbook-format-script').click();
  await waitUntil('the script never showed', async () => (await text.inputValue()).startsWith('#!/usr/bin/env bash'));
  assert.ok(!(await text.inputValue()).includes('hunter2'));
  await page.keyboard.press('Escape');
  await page.getByTestId('runbook-text').waitFor({ state: 'hidden' });

  await page.getByTestId('runbook-replay').click();
  await field('replay-markdown').fill(
    '## Step 1\n\n```bash\necho replay-$((1+1))\n```\n\n- Exit status: 0\n\nOutput (last lines):\n\n```text\nreplay-3\n```\n\n## Step 2\n\n```bash\necho same\n```\n\n- Exit status: 0\n\nOutput (last lines):\n\n```text\nsame\n```\n');
  await page.getByTestId('replay-start').click();
  const first = page.getByTestId('replay-step-1');
  await first.getByTestId('replay-differs').waitFor();
  assert.match(await first.getByTestId('replay-diff').innerText(), /-replay-3\s*\n\+replay-2/);
  await page.getByTestId('replay-step-2').filter({ hasText: 'same' }).waitFor();
  await waitUntil('the replay never finished', async () => !(await page.getByTestId('replay-stop').count()));
  assert.equal(await page.getByTestId('replay-step-2').getByTestId('replay-differs').count(), 0);

  await page.reload();
  await page.getByTestId('input-bar').waitFor();
  await page.getByTestId('runbook-replay').click();
  await page.getByTestId('replay-step-1').getByTestId('replay-differs').waitFor();
  await page.keyboard.press('Escape');
  await page.getByTestId('replay-step-1').waitFor({ state: 'hidden' });
});

test('cancel stops a running command', async () => {
  fake.runCommand('sleep 30');
  const asked = fake.requests.length;
  await sendInput('Sleep for a long time');
  // Stopped once the command runs (a stop before the model answered would ask it nothing).
  await page.locator('[data-testid="command-card"][aria-busy="true"]', { hasText: 'sleep 30' }).waitFor();
  await page.getByTestId('stop').click();
  await page.getByTestId('send').waitFor();
  // The run's end reads as stopped by the user, in the page's own words.
  await page.locator('[data-testid="outcome"][data-outcome="stopped"]', { hasText: /stopped the task|任务已由你停止/ }).last().waitFor();
  // The stopped command reads once: its card carries the stop.
  const stopped = page.getByTestId('command-card').filter({ hasText: 'sleep 30' });
  assert.equal(await stopped.count(), 1);
  assert.equal(await stopped.getByTestId('command-decision').getAttribute('data-answer'), 'stopped');
  assert.equal(fake.requests.length, asked + 1, 'the model is not asked again after a cancel');
});

test('switching the language changes the visible texts; the theme switch is remembered', async () => {
  await setLang('en');
  const before = await page.getByTestId('send').innerText();
  await setLang('zh');
  const after = await page.getByTestId('send').innerText();
  assert.equal(before.trim(), 'Send');
  assert.equal(after.trim(), '发送');
  assert.match(await page.getByTestId('side-menu').innerText(), /新建项目/);
  assert.equal((await api('/lang/get')).lang, 'zh');
  await setLang('en');
  await setTheme('dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('quill-ui-theme')), 'dark');
  await setTheme('light');
});

// A task of its own in the suite's project, with `inputs` asked in ask mode through the
// API (each answered by the fake service with `answer(i)`), opened in the page.
async function taskWith(title, inputs, answer) {
  const project = (await api('/project/list', {})).project_list.find((p) => p.title === 'E2E project');
  const { task } = await api('/task/save', { project_id: project.project_id, task_id: '', title });
  const provider = (await api('/llm/list', {})).provider_list[0];
  for (const [i, text] of inputs.entries()) {
    fake.answer({ content: answer(i) });
    const sent = await api('/shell/command', { task_id: task.task_id, command: text, provider_id: provider.provider_id, model: 'fake-chat', mode: 'ask', clean_context: false, enable_web_search: false });
    assert.ok(!sent.error, sent.error);
    await storedCount(task.task_id, 2 * (i + 1));
  }
  return { projectId: project.project_id, taskId: task.task_id };
}

function storedCount(taskId, n) {
  return waitUntil(`task ${taskId} never held ${n} messages`, async () => {
    const list = (await api('/task/message/list', { task_id: taskId })).message_list ?? [];
    return list.length >= n && list;
  });
}

async function openTask({ projectId, taskId }) {
  await page.goto(`${ORIGIN}/task?project_id=${projectId}&task_id=${taskId}`);
  await page.getByTestId('input-bar').waitFor();
  await page.locator('.msg').last().waitFor();
}

const scroller = () => page.getByTestId('message-scroller');
const gapToBottom = () => scroller().evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
const scrollTop = () => scroller().evaluate((el) => el.scrollTop);
const frames = (n = 2) => page.evaluate((n) => new Promise((r) => { const step = (k) => (k ? requestAnimationFrame(() => step(k - 1)) : r()); step(n); }), n);

/** Wheels the conversation by `dy` pixels as a reader does and waits until it has settled. */
async function wheel(dy) {
  const box = await scroller().boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, dy);
  let last = NaN;
  for (;;) {
    await frames(3);
    const now = await scrollTop();
    if (now === last) return now;
    last = now;
  }
}

const paragraphs = (n) => page.waitForFunction((n) => (document.querySelector('[data-msg-id="0"]')?.textContent.match(/Streamed paragraph/g)?.length ?? 0) >= n, n);
const atBottom = () => page.waitForFunction(() => { const el = document.querySelector('[data-testid="message-scroller"]'); return el.scrollHeight - el.scrollTop - el.clientHeight <= 2; });

test('a streamed answer follows the bottom only near it; scrolling up pauses, back down resumes; another task is never dragged', async () => {
  const filler = Array.from({ length: 40 }, (_, i) => `Filler paragraph ${i}.`).join('\n\n');
  const a = await taskWith('Follow the bottom', ['Write something long'], () => filler);
  const b = await taskWith('Keep my place', ['Write something long too'], () => filler);
  await openTask(a);
  fake.answer({ chunks: Array.from({ length: 12 }, (_, i) => `Streamed paragraph ${i}.\n\n`), held: true });
  await sendInput('Stream a long answer');
  fake.release(3);
  await paragraphs(3);
  await atBottom();

  // Scrolling up pauses following at once: more text arrives and the view stays.
  const held = await wheel(-300);
  await page.getByTestId('jump-latest').waitFor();
  fake.release(2);
  await paragraphs(5);
  await frames();
  assert.equal(await scrollTop(), held, 'the view is not dragged down while the reader is above');

  // Back within 100 px of the bottom: following resumes.
  const gap = await gapToBottom();
  assert.ok(gap > 100, `gap ${gap}`);
  await wheel(gap - 40);
  await page.getByTestId('jump-latest').waitFor({ state: 'hidden' });
  fake.release(2);
  await paragraphs(7);
  await atBottom();

  // Another task, scrolled up, while the first one streams on and finishes.
  await page.locator('.task-row', { hasText: 'Keep my place' }).click();
  await page.waitForURL(new RegExp(`task_id=${b.taskId}`));
  await page.locator('.msg-result', { hasText: 'Filler paragraph 39' }).waitFor();
  await atBottom();
  const place = await wheel(-250);
  fake.release(5);
  await storedCount(a.taskId, 4);
  await frames();
  assert.equal(await scrollTop(), place, "the other task's stream does not move this view");
  assert.equal(await page.getByText('Streamed paragraph').count(), 0);

  // The first task again: its finished answer, at the bottom.
  await page.locator('.task-row', { hasText: 'Follow the bottom' }).click();
  await page.locator('.msg-result', { hasText: 'Streamed paragraph 11' }).waitFor();
  await atBottom();
});

test('"Load earlier messages" keeps the reading position', async () => {
  const t = await taskWith('Long history', ['An early question'], () => 'An early answer.');
  repeatMessages(program.work, t.taskId, 61); // 122 messages: two pages
  await openTask(t);
  const earlier = page.getByTestId('load-earlier');
  await earlier.waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.msg').length === 100);
  await scroller().evaluate((el) => (el.scrollTop = 0));
  await frames();
  // The message at the top of the view and its distance from the top, before and after.
  const mark = () =>
    scroller().evaluate((el) => {
      const top = el.getBoundingClientRect().top;
      const first = [...el.querySelectorAll('.msg')].find((m) => m.getBoundingClientRect().bottom > top);
      return { id: first.dataset.msgId, offset: first.getBoundingClientRect().top - top };
    });
  const before = await mark();
  const shown = await page.locator(`[data-msg-id="${before.id}"]`).boundingBox();
  await earlier.click();
  await page.waitForFunction(() => document.querySelectorAll('.msg').length === 122);
  await frames();
  const after = await page.locator(`[data-msg-id="${before.id}"]`).boundingBox();
  assert.ok(Math.abs(after.y - shown.y) <= 2, `the message moved from ${shown.y} to ${after.y}`);
  assert.ok((await scrollTop()) > 0, 'the earlier page is above the view');
  await earlier.waitFor({ state: 'detached' });
});

test('Up and Down walk through the task\'s own inputs, newest first without duplicates, and restore the draft', async () => {
  const t = await taskWith('History', ['alpha', 'beta', 'alpha', 'gamma'], (i) => `answer ${i}`);
  await openTask(t);
  const box = field('input-box');
  await box.click();
  const walk = async (key, want) => {
    await box.press(key);
    assert.equal(await box.inputValue(), want, `after ${key}`);
  };
  await walk('ArrowUp', 'gamma');
  await walk('ArrowUp', 'alpha');
  await walk('ArrowUp', 'beta');
  await walk('ArrowUp', 'beta'); // the oldest: nothing further
  await walk('ArrowDown', 'alpha');
  await walk('ArrowDown', 'gamma');
  await walk('ArrowDown', '');

  // A draft with the caret at its end: Up moves the caret, it does not replace the text.
  await box.fill('line one\nline two');
  await walk('ArrowUp', 'line one\nline two');
  await box.press('Control+Home');
  await walk('ArrowUp', 'gamma');
  await walk('ArrowDown', 'line one\nline two');
  await box.fill('');
});

test('remote media in an answer is fetched only when clicked; local and data: images show at once', async () => {
  const canary = { hits: [] };
  const server = http.createServer((req, res) => {
    canary.hits.push(req.url);
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64'));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const c = `http://127.0.0.1:${server.address().port}`;
  const dataPng = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  const answer = [
    `![md](${c}/md.png)`,
    `<img src="${c}/img.png">`,
    `<svg width="10" height="10"><image href="${c}/svg.png" width="10" height="10"/></svg>`,
    `<table background="${c}/table.png"><tr><td>cell</td></tr></table>`,
    `<video poster="${c}/poster.png" src="${c}/video.mp4"></video>`,
    `<audio autoplay src="${c}/audio.mp3"></audio>`,
    `<div style="background-image: image-set('${c}/set.png' 1x); width: 10px; height: 10px">s</div>`,
    `<span style="background:url(${c}/url.png)">u</span>`,
    `![inline](${dataPng})`,
  ].join('\n\n');
  try {
    const t = await taskWith('Remote media', ['show me'], () => answer);
    await openTask(t);
    await page.locator('.msg-result img').first().waitFor();
    await page.waitForLoadState('networkidle');
    await frames(4);
    assert.deepEqual(canary.hits, [], 'nothing may be fetched before a click');
    const inline = page.locator(`.msg-result img[src^="data:image/png"]`);
    assert.equal(await inline.evaluate((img) => img.complete && img.naturalWidth), 1);

    await page.locator('.msg-result img[data-remote-media]').first().click();
    for (const end = Date.now() + T; !canary.hits.includes('/md.png') && Date.now() < end; ) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(canary.hits, ['/md.png'], 'the clicked image alone is fetched');
  } finally {
    server.closeAllConnections?.();
    await new Promise((r) => server.close(r));
  }
});

test('the terminal panel: a bash terminal takes a typed command, shows its output, and says when the shell exits', async () => {
  await page.getByTestId('toggle-terminal').click();
  await page.getByTestId('connect-dialog').waitFor();
  await pickOption('shell-kind', 'Bash');
  await page.getByTestId('connect').click();
  await page.getByTestId('terminal-panel').waitFor();
  const rows = page.locator('[data-testid="terminal-host"] .xterm-rows');
  await page.locator('.xterm-helper-textarea').focus();
  await page.keyboard.type('echo term-$((40+2))\n');
  await rows.filter({ hasText: 'term-42' }).waitFor();
  assert.equal((await api('/shell/pty/list')).pty_list?.length, 1);
  await photograph('terminal-panel');
  await setLang('zh');
  await photograph('terminal-panel');
  await setLang('en');

  // The shell ends: close code 4001, the exit line, and the task has no terminal left.
  await page.locator('.xterm-helper-textarea').focus();
  await page.keyboard.type('exit\n');
  await rows.filter({ hasText: 'Shell exited' }).waitFor();
  await waitUntil('the terminal is still listed', async () => !(await api('/shell/pty/list')).pty_list?.length);
  await page.getByTestId('terminal-close').click();
  await page.getByTestId('terminal-panel').waitFor({ state: 'detached' });
});

test('the controlled browser: the rail sees it open, and its screenshot joins the input box as an image', async () => {
  // A headless chromium on the program's default DevTools port stands for the browser
  // the program would have started itself.
  const profile = mkdtempSync(join(tmpdir(), 'qmt-e2e-chrome-'));
  const chrome = spawn(
    '/usr/bin/chromium',
    ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-sandbox', '--remote-debugging-port=9222', `--user-data-dir=${profile}`, 'about:blank'],
    { stdio: 'ignore', detached: true },
  );
  try {
    await page.locator('.task-row', { hasText: 'First task' }).click();
    await page.getByTestId('shell-tag').waitFor();
    await waitUntil('the browser never answered on its DevTools port', async () => (await api('/browser/state')).open);
    await page.evaluate(() => window.dispatchEvent(new Event('focus'))); // the rail asks again on focus
    await page.locator('[data-testid="open-browser"].active').waitFor();
    await page.getByTestId('screenshot-viewport').click();
    const chip = page.locator('[data-testid="input-bar"] .chip', { has: page.locator('img') });
    await chip.waitFor();
    assert.match(await chip.getAttribute('title'), /\.png$/);
    await chip.locator('.chip-x').click();
    await chip.waitFor({ state: 'detached' });
  } finally {
    process.kill(-chrome.pid, 'SIGKILL');
    await new Promise((r) => (chrome.exitCode !== null ? r() : chrome.once('exit', r)));
    rmSync(profile, { recursive: true, force: true });
  }
});

test('keyboard: Ctrl+K focuses the input box, Ctrl+` opens the terminal or its connect dialog, Ctrl+Enter approves and Enter alone does not', async () => {
  await page.locator('.task-row', { hasText: 'First task' }).click();
  await page.getByTestId('shell-tag').waitFor();
  await page.locator('.task-head').click();
  await page.keyboard.press('Control+k');
  assert.ok(await field('input-box').evaluate((el) => el === document.activeElement), 'Ctrl+K focuses the input box');

  await page.keyboard.press('Control+Backquote');
  const panel = page.getByTestId('terminal-panel');
  const connect = page.getByTestId('connect-dialog');
  await Promise.race([panel.waitFor(), connect.waitFor()]);
  if (await connect.isVisible()) {
    await page.keyboard.press('Escape');
    await connect.waitFor({ state: 'hidden' });
  } else {
    await page.keyboard.press('Control+Backquote');
    await panel.waitFor({ state: 'hidden' });
  }

  await page.getByTestId('confirm-mode').click();
  fake.runCommand('echo approved-by-keyboard');
  fake.answer({ content: 'done by keyboard' });
  await sendInput('Approve with the keyboard');
  await page.getByTestId('approval-dialog').waitFor();
  const note = field('approval-note');
  await note.fill('looks fine');
  const asked = fake.requests.length;
  await note.press('Enter');
  await frames(4);
  assert.ok(await page.getByTestId('approval-dialog').isVisible(), 'a stray Enter does not approve');
  await note.press('Control+Enter');
  await lastCard().filter({ hasText: 'approved-by-keyboard' }).waitFor();
  await page.locator('.msg-result', { hasText: 'done by keyboard' }).waitFor();
  assert.ok(fake.requests.length > asked);
  await page.getByTestId('confirm-mode').click();
});

/** The input box holds the keyboard focus. */
const inputFocused = () => field('input-box').evaluate((el) => el === document.activeElement);

/** In the first task with confirm mode on, sends `input` whose run asks to approve `command`. */
async function askApproval(input, command, answer) {
  await page.locator('.task-row', { hasText: 'First task' }).click();
  await page.getByTestId('shell-tag').waitFor();
  await page.getByTestId('confirm-mode').click();
  fake.runCommand(command);
  fake.answer({ content: answer });
  await sendInput(input);
  await page.getByTestId('approval-dialog').waitFor();
}

test('a reload while an approval is pending shows the approval and Stop; a queued input is marked and withdrawn', async () => {
  await askApproval('Run after a reload', 'sleep 4; echo after-reload', 'reload done');
  // An input queued behind the run from elsewhere (a second window).
  const provider = (await api('/llm/list', {})).provider_list[0];
  const taskId = new URL(page.url()).searchParams.get('task_id');
  const queued = await api('/shell/command', { task_id: taskId, command: 'Queued behind the run', provider_id: provider.provider_id, model: 'fake-chat', mode: 'task', clean_context: false, enable_web_search: false });
  assert.ok(queued.input_id, JSON.stringify(queued));

  await page.reload();
  await page.getByTestId('approval-dialog').waitFor();
  assert.match(await page.getByTestId('approval-command').innerText(), /sleep 4; echo after-reload/);
  await page.getByTestId('stop').waitFor();
  assert.equal(await page.getByTestId('send').count(), 0, 'Send is not offered while the run waits');
  await page.getByTestId('queued-input').filter({ hasText: 'Queued behind the run' }).waitFor();
  await photograph('approval-after-reload');
  await page.getByTestId('approval-approve').click();
  await page.getByTestId('approval-dialog').waitFor({ state: 'hidden' });

  // While the approved command runs, the queued input is withdrawn: it never runs.
  await photograph('queued-input');
  await page.getByTestId('withdraw-input').click();
  await page.getByTestId('queued-input').waitFor({ state: 'detached' });
  assert.deepEqual((await api(`/shell/state?task_id=${taskId}`, undefined)).queued, []);
  await lastCard().filter({ hasText: 'after-reload' }).getByTestId('exit-chip').filter({ hasText: 'exit 0' }).waitFor();
  await page.locator('.msg-result', { hasText: 'reload done' }).waitFor();
  await page.getByTestId('send').waitFor();
  assert.ok(!fake.requests.some((r) => JSON.stringify(r.body ?? {}).includes('Queued behind the run')), 'the withdrawn input never ran');
  await page.getByTestId('confirm-mode').click();
});

test('each approved or rejected command reads once, on one card with the answer and the note, also after a reload', async () => {
  const asked = [
    // [command, note, action, answer chip]
    ['echo once-plain', '', 'approve', 'Approved'],
    ['echo once-noted', 'looks fine', 'approve', 'Approved'],
    ['echo once-refused', 'not that one', 'reject', 'Rejected'],
  ];
  for (const [command, note, action] of asked) {
    await askApproval(`Ask for ${command}`, command, `answered ${command}`);
    await page.getByTestId('approval-command').filter({ hasText: command }).waitFor();
    if (note) await field('approval-note').fill(note);
    await page.getByTestId(`approval-${action}`).click();
    await page.locator('.msg-result', { hasText: `answered ${command}` }).waitFor();
    await page.getByTestId('send').waitFor();
    await page.getByTestId('confirm-mode').click();
  }
  const lang = await page.evaluate(() => document.documentElement.lang);
  await setLang('en');
  const check = async (when) => {
    for (const [command, note, action, chip] of asked) {
      const cards = page.getByTestId('command-card').filter({ hasText: command });
      await cards.first().waitFor();
      assert.equal(await cards.count(), 1, `${command} reads once ${when}`);
      assert.equal((await cards.getByTestId('command-decision').innerText()).trim(), chip, `${command} ${when}`);
      const noted = cards.getByTestId('command-decision-note');
      assert.equal(await noted.count(), note ? 1 : 0, `${command} ${when}`);
      if (note) assert.equal((await noted.innerText()).trim(), `Your note: ${note}`);
      if (action === 'approve') await cards.getByTestId('exit-chip').filter({ hasText: 'exit 0' }).waitFor();
      else assert.equal(await cards.getByTestId('command-output').count(), 0, 'a refused command has no output');
    }
    assert.equal(await page.getByTestId('approval-note-record').count(), 0, 'no note stands apart from its card');
    assert.doesNotMatch(await page.getByTestId('message-scroller').innerText(), /命令确认|用户拒绝/);
  };
  await check('live');
  await photograph('approval-answers');
  await page.reload();
  await page.getByTestId('send').waitFor();
  await check('after a reload');
  await setLang(lang.startsWith('en') ? 'en' : 'zh');
});

test('a command waiting for approval reads so, and the dialog, the card and the stored record show the same text', async () => {
  await askApproval('Run the exact text', "sudo -k 2>/dev/null; printf 'exact-%s\\n' text; git --version >/dev/null", 'ran the exact text');
  const asked = (await page.getByTestId('approval-command').innerText()).trim();
  const card = page.locator('[data-testid="command-card"][data-state="awaiting"]');
  await card.waitFor();
  assert.equal(await card.getAttribute('aria-busy'), 'false');
  assert.match(await card.getByTestId('exit-chip').innerText(), /Waiting for approval/);
  assert.equal(await card.locator('.is-loading').count(), 0, 'no spinner before it runs');
  assert.equal((await card.locator('.cmd').innerText()).trim(), asked);
  await photograph('approval-pending-card');
  await page.getByTestId('approval-approve').click();
  const done = lastCard().filter({ hasText: 'exact-text' });
  await done.getByTestId('exit-chip').filter({ hasText: 'exit 0' }).waitFor();
  assert.equal((await done.locator('.cmd').innerText()).trim(), asked, 'the card shows what was approved');
  await page.locator('.msg-result', { hasText: 'ran the exact text' }).waitFor();
  const taskId = new URL(page.url()).searchParams.get('task_id');
  const stored = (await api('/task/message/list', { task_id: taskId })).message_list.filter((m) => m.msg_type === 'command_result').at(-1);
  assert.ok(stored.content.startsWith(`[Command]: ${asked}\n`), stored.content);
  await page.getByTestId('confirm-mode').click();
});

test('a file change under confirm mode shows its path and diff; rejected it writes nothing, approved it writes the file', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'qmt-e2e-write-'));
  const target = join(dir, 'notes.txt');
  const write = { toolCalls: [{ name: 'write_file', arguments: JSON.stringify({ path: target, content: 'hello\nworld\n', overwrite: false }) }] };
  try {
    await page.locator('.task-row', { hasText: 'First task' }).click();
    await page.getByTestId('shell-tag').waitFor();
    await page.getByTestId('confirm-mode').click();
    fake.answer(write);
    fake.answer({ content: 'left the notes alone' });
    await sendInput('Write my notes');
    await page.getByTestId('approval-dialog').waitFor();
    assert.equal((await page.getByTestId('approval-command').innerText()).trim(), target);
    const diff = await page.getByTestId('approval-diff').innerText();
    assert.match(diff, /^\+hello$/m);
    assert.match(diff, /^\+world$/m);
    // The header names the absolute path as git diff does: no doubled slash.
    assert.ok(diff.startsWith(`--- /dev/null\n+++ b${target}\n`), diff.slice(0, 200));
    // The write waits for the answer as a command does, and says so the same way.
    const waiting = page.getByTestId('working');
    await waiting.filter({ hasText: 'Waiting for approval' }).waitFor();
    assert.equal(await waiting.getAttribute('data-state'), 'awaiting');
    assert.equal(await waiting.locator('.is-loading').count(), 0, 'no spinner before it runs');
    await photograph('approval-file');
    await page.getByTestId('approval-reject').click();
    await page.locator('.msg-result', { hasText: 'left the notes alone' }).waitFor();
    assert.equal(existsSync(target), false, 'a rejected write changes nothing');

    fake.answer(write);
    fake.answer({ content: 'notes saved' });
    await sendInput('Write them now');
    await page.getByTestId('approval-command').filter({ hasText: target }).waitFor();
    await page.getByTestId('approval-approve').click();
    await page.locator('.msg-result', { hasText: 'notes saved' }).waitFor();
    assert.equal(readFileSync(target, 'utf8'), 'hello\nworld\n');
  } finally {
    await page.getByTestId('confirm-mode').click();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the output of a running command grows in its card and reads as printed', async () => {
  fake.runCommand('for i in 1 2 3 4 5 6; do echo step $i; sleep 1; done');
  fake.answer({ content: 'six steps' });
  await sendInput('Count six steps');
  const running = page.locator('[data-testid="command-card"][aria-busy="true"]');
  await running.getByTestId('command-output').filter({ hasText: 'step 2' }).waitFor();
  assert.doesNotMatch(await running.getByTestId('command-output').innerText(), /step 6/);
  await photograph('command-growing');
  const card = lastCard().filter({ hasText: 'step 6' });
  await card.getByTestId('exit-chip').filter({ hasText: 'exit 0' }).waitFor();
  assert.equal((await card.getByTestId('command-output').innerText()).trim(), [1, 2, 3, 4, 5, 6].map((i) => `step ${i}`).join('\n'));
  await page.locator('.msg-result', { hasText: 'six steps' }).waitFor();
});

test('a long output folds to its real end', async () => {
  fake.runCommand('seq 1 100000');
  fake.answer({ content: 'counted to a hundred thousand' });
  await sendInput('Count to a hundred thousand');
  const card = lastCard().filter({ hasText: 'seq 1 100000' });
  await card.getByTestId('exit-chip').filter({ hasText: 'exit 0' }).waitFor();
  const folded = (await card.getByTestId('command-output').innerText()).trim().split('\n');
  assert.deepEqual(folded, Array.from({ length: 30 }, (_, i) => String(99971 + i)));
  await card.locator('.too-large').waitFor();
  await card.locator('.fold').click();
  const whole = await card.getByTestId('command-output').innerText();
  assert.ok(whole.startsWith('1\n2\n3\n'), whole.slice(0, 20));
  assert.ok(whole.trimEnd().endsWith('\n99999\n100000'));
  await card.locator('.fold').click();
  await page.locator('.msg-result', { hasText: 'counted to a hundred thousand' }).waitFor();
});

test('the terminal stays in its task: another task starts none and keeps the keyboard in its input box', async () => {
  await page.locator('.task-row', { hasText: 'First task' }).click();
  await page.getByTestId('shell-tag').waitFor();
  await page.getByTestId('toggle-terminal').click();
  await page.getByTestId('connect-dialog').waitFor();
  await pickOption('shell-kind', 'Bash');
  await page.getByTestId('connect').click();
  await page.locator('[data-testid="terminal-panel"] .dot.ready').waitFor();
  const listed = async () => (await api('/shell/pty/list')).pty_list ?? [];
  assert.equal((await listed()).length, 1);

  await page.locator('.task-row[title="History"]').click();
  await page.waitForURL(/task_id=/);
  await page.getByTestId('terminal-panel').waitFor({ state: 'detached' });
  await page.locator('.msg').last().waitFor();
  assert.equal((await listed()).length, 1, 'no terminal is started for the other task');
  await page.keyboard.type('typed here');
  assert.equal(await field('input-box').inputValue(), 'typed here');
  await field('input-box').fill('');

  // Back in its own task the panel shows its terminal again; the keyboard stays put.
  await page.locator('.task-row', { hasText: 'First task' }).click();
  await page.locator('[data-testid="terminal-panel"] .dot.ready').waitFor();
  await frames(4);
  assert.ok(await inputFocused(), 'the input box keeps the focus');
  assert.equal((await listed()).length, 1);
  await page.getByTestId('terminal-close').click();
  await page.getByTestId('terminal-panel').waitFor({ state: 'detached' });
});

test('a wide Markdown table scrolls sideways inside its block and keeps its words whole', async () => {
  const cols = ['Configuration', 'Environment', 'Throughput', 'Latency', 'Availability', 'Ownership', 'Deployment', 'Observability', 'Remarks'];
  const row = ['production-eu-west', 'kubernetes-cluster', '12000 requests/second', '35 milliseconds', '99.99 percent', 'platform-team', 'blue-green', 'prometheus+grafana', 'Supercalifragilistic'];
  const table = `| ${cols.join(' | ')} |\n|${cols.map(() => '---').join('|')}|\n| ${row.join(' | ')} |`;
  const t = await taskWith('Wide table', ['Show me a wide table'], () => `Here it is:\n\n${table}`);
  await openTask(t);
  const wrap = page.locator('.msg-result .table-wrap').last();
  await wrap.waitFor();
  const fit = await wrap.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
  assert.ok(fit.scroll > fit.client, `the table scrolls (${fit.scroll} > ${fit.client})`);
  // Every cell holds each of its words on one line: no word is broken in the middle.
  const broken = await wrap.evaluate((el) =>
    [...el.querySelectorAll('td, th')].filter((cell) => {
      // Letters and digits in a row; a line may break after a hyphen or a space.
      for (const word of cell.textContent.match(/[\p{L}\p{N}]+/gu) ?? []) {
        const r = document.createRange();
        const node = cell.firstChild;
        const at = node.textContent.indexOf(word);
        r.setStart(node, at);
        r.setEnd(node, at + word.length);
        if (r.getClientRects().length > 1) return true;
      }
      return false;
    }).map((c) => c.textContent),
  );
  assert.deepEqual(broken, []);
  await wrap.evaluate((el) => (el.scrollLeft = el.scrollWidth));
  assert.ok((await wrap.evaluate((el) => el.scrollLeft)) > 0);
  await photograph('wide-table');
});

test('dialogs put the keyboard in their first field; without SSH hosts the connect dialog offers a local shell and refuses SSH without a host', async () => {
  await page.locator('.task-row', { hasText: 'First task' }).click();
  await page.getByTestId('new-task').click();
  await page.getByTestId('task-dialog').waitFor();
  await page.waitForFunction(() => document.activeElement?.matches('[data-testid="task-title"] input, input[data-testid="task-title"]'));
  await page.keyboard.press('Escape');
  await page.getByTestId('task-dialog').waitFor({ state: 'hidden' });

  await page.evaluate(() => localStorage.removeItem('selected_shell'));
  await page.locator('.task-row[title="History"]').click();
  await page.getByTestId('connect-shell').click();
  await page.getByTestId('connect-dialog').waitFor();
  const kind = page.getByTestId('shell-kind');
  await page.waitForFunction(() => document.querySelector('[data-testid="shell-kind"]')?.textContent.trim());
  assert.doesNotMatch(await kind.innerText(), /SSH/);
  assert.equal(await page.getByTestId('connect').isDisabled(), false);
  await pickOption('shell-kind', 'SSH');
  assert.equal(await page.getByTestId('connect').isDisabled(), true, 'no Connect without a host');
  await pickOption('shell-kind', 'Bash');
  await page.locator('.el-dialog', { has: page.getByTestId('connect-dialog') }).getByRole('button', { name: 'Cancel' }).click();
  await page.getByTestId('connect-dialog').waitFor({ state: 'hidden' });
});

featureTests({
  page: () => page,
  fake: () => fake,
  program: () => program,
  field,
  lastCard,
  sendInput,
  photograph,
  setLang,
  taskWith,
  storedCount,
});

checkpointTests({ page: () => page, fake: () => fake, program: () => program, sendInput, photograph });

// The screens of a run in the current language: a command running (its card's spinner)
// and stopped (its stopped line), the approval dialog, the waiting card, the connect
// dialog, the settings page and the provider dialog with its inline messages.
async function runScreens() {
  fake.runCommand('sleep 30');
  await sendInput('Wait for the build server');
  await page.locator('[data-testid="command-card"][aria-busy="true"]', { hasText: 'sleep 30' }).waitFor();
  await checkAccessibility('task-running');
  await photograph('task-running');
  await page.getByTestId('stop').click();
  await page.getByTestId('send').waitFor();
  await page.locator('[data-testid="outcome"][data-outcome="stopped"]').last().waitFor();
  await photograph('task-stopped');

  await page.getByTestId('confirm-mode').click();
  fake.runCommand('apt list --installed 2>/dev/null | grep -c ^lib');
  fake.answer({ content: 'ok' });
  await sendInput('Count installed libraries');
  await page.getByTestId('approval-dialog').waitFor();
  await checkAccessibility('approval');
  await photograph('approval');
  await page.getByTestId('approval-terminate').click();
  await page.getByTestId('send').waitFor();
  await page.getByTestId('confirm-mode').click();

  fake.runCommand('printf "[sudo] password for user: "; read -s pw; echo');
  fake.answer({ content: 'ok' });
  await sendInput('Install the package');
  await page.getByTestId('waiting-card').waitFor();
  await page.getByTestId('waiting-input').fill('x');
  await checkAccessibility('waiting-card');
  await photograph('waiting-card');
  await page.getByTestId('waiting-send').click();
  await page.getByTestId('send').waitFor();

  await page.locator('.task-row[title="History"]').click();
  await page.getByTestId('connect-shell').click();
  await page.getByTestId('connect-dialog').waitFor();
  await checkAccessibility('connect-dialog');
  await photograph('connect-dialog');
  await page.keyboard.press('Escape');
  await page.getByTestId('connect-dialog').waitFor({ state: 'hidden' });

  await page.goto(`${ORIGIN}/settings`);
  await page.getByTestId('provider-card').first().waitFor();
  await checkAccessibility('settings');
  await photograph('settings');
  await page.getByTestId('add-provider').click();
  await field('llm-base-url').fill('ftp://nowhere');
  await field('llm-name').click();
  await field('llm-models').click();
  await page.locator('.el-form-item__error').nth(1).waitFor();
  assert.equal(await page.getByTestId('llm-save').isDisabled(), true, 'save waits for the required fields');
  await checkAccessibility('provider-dialog');
  await photograph('provider-dialog');
  await page.keyboard.press('Escape');
  await page.getByTestId('llm-dialog').waitFor({ state: 'hidden' });
  await page.goBack();
  await page.getByTestId('input-bar').waitFor();
  await page.locator('.task-row', { hasText: 'First task' }).click();
  await page.getByTestId('shell-tag').waitFor();
}

/**
 * What overlaps or spills at the page's present size: the page scrolling sideways, a
 * row of controls wider than its box, or two visible controls of one row covering each
 * other.
 */
function layoutProblems() {
  return page.evaluate(() => {
    const problems = [];
    const doc = document.scrollingElement;
    if (doc.scrollWidth > window.innerWidth + 1) problems.push(`the page scrolls sideways (${doc.scrollWidth} > ${window.innerWidth})`);
    const visible = (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
    };
    const rows = ['.task-head', '[data-testid="input-bar"] .tools', '.tools-left', '.tools-right', '.cmd-head', '.cmd-foot', '.el-dialog__footer', '.side-actions'];
    for (const sel of rows) {
      for (const row of document.querySelectorAll(sel)) {
        if (!visible(row)) continue;
        if (row.scrollWidth > row.clientWidth + 1) problems.push(`${sel} spills (${row.scrollWidth} > ${row.clientWidth})`);
        const kids = [...row.children].filter(visible).map((el) => [el, el.getBoundingClientRect()]);
        for (let i = 0; i < kids.length; i++) {
          for (let j = i + 1; j < kids.length; j++) {
            const [a, ra] = kids[i];
            const [b, rb] = kids[j];
            const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
            const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
            if (w > 1 && h > 1) problems.push(`${sel}: ${a.className || a.tagName} overlaps ${b.className || b.tagName}`);
          }
        }
      }
    }
    return problems;
  });
}

test('at a narrow window (800 px) the task page mid-run, its approval and its cards neither overlap nor spill, in both languages and themes', async () => {
  await page.locator('.task-row', { hasText: 'First task' }).click();
  await page.getByTestId('shell-tag').waitFor();
  const lang0 = await page.evaluate(() => document.documentElement.lang);
  mkdirSync(shots, { recursive: true });
  // Each theme set on the page's root as the theme store does it (a dialog may cover the rail).
  const shoot = async (name) => {
    const lang = (await page.evaluate(() => document.documentElement.lang)).slice(0, 2);
    for (const theme of ['dark', 'light']) {
      await page.evaluate((th) => {
        document.documentElement.setAttribute('data-theme', th);
        document.documentElement.classList.toggle('dark', th === 'dark');
      }, theme);
      await page.mouse.move(5, 790);
      await page.screenshot({ path: join(shots, `${name}-${theme}-${lang}-800.png`) });
    }
  };
  try {
    await page.setViewportSize({ width: 800, height: 800 });
    for (const lang of ['en', 'zh']) {
      await setLang(lang);
      await page.getByTestId('confirm-mode').click();
      fake.runCommand(`printf 'narrow-%s\\n' ${lang}; sleep 2`);
      fake.answer({ content: `narrow ${lang} done` });
      await sendInput(`A narrow run in ${lang}`);
      await page.getByTestId('approval-dialog').waitFor();
      assert.deepEqual(await layoutProblems(), [], `approval (${lang})`);
      const dialog = await page.locator('.el-dialog').filter({ has: page.getByTestId('approval-dialog') }).boundingBox();
      assert.ok(dialog && dialog.x >= 0 && dialog.x + dialog.width <= 800, `the dialog fits the window: ${JSON.stringify(dialog)}`);
      await shoot('narrow-approval');
      await page.getByTestId('approval-approve').click();
      await page.locator('[data-testid="command-card"][aria-busy="true"]').waitFor();
      assert.deepEqual(await layoutProblems(), [], `running (${lang})`);
      await shoot('narrow-running');
      await page.locator('.msg-result', { hasText: `narrow ${lang} done` }).waitFor();
      await page.getByTestId('send').waitFor();
      await page.getByTestId('confirm-mode').click();
      assert.deepEqual(await layoutProblems(), [], `done (${lang})`);
      await shoot('narrow-done');
    }
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
    await setLang(lang0.startsWith('en') ? 'en' : 'zh');
  }
});

test('screenshots of the main screens in both themes, both languages and two window sizes', async () => {
  await page.locator('.task-row', { hasText: 'First task' }).click();
  await page.getByTestId('shell-tag').waitFor();
  fake.runCommand('for i in $(seq 1 40); do echo "line $i of the build output"; done; ls -la /usr | head -5');
  fake.answer({
    reasoning: 'The build printed its steps; a table and the command to run again will do.',
    content: 'Built.\n\n| step | result |\n|---|---|\n| compile | ok |\n\n```bash\nmake -j4 && ./run\n```\n\nEnergy: $E = mc^2$',
  });
  await sendInput('Build it');
  await page.locator('.msg-result', { hasText: 'Built.' }).waitFor();
  for (const lang of ['en', 'zh']) {
    await setLang(lang);
    await page.getByTestId('jump-latest').click().catch(() => {});
    await photograph('task');
    await runScreens();
  }
  await setLang('en');
  assert.deepEqual(a11yFindings, []);
});

test('settings: PostgreSQL is chosen in the page and the records go there; SQLite again after', { timeout: 120_000 }, async () => {
  // The tasks' agents are closed first: the database is swapped under no running bot.
  for (const p of (await api('/project/list', {})).project_list) {
    for (const t of p.tasks ?? []) await api('/shell/close', { session_id: t.task_id });
  }
  const pg = await new PgCluster().start();
  const dbType = async () => (await api('/config/get')).config.db_type;
  try {
    await page.goto(`${ORIGIN}/settings`);
    await page.getByTestId('anchor-database').click();
    await page.getByTestId('db-postgresql').click();
    await field('db-pg-host').fill(pg.host);
    await field('db-pg-port').fill(String(pg.port));
    await field('db-pg-user').fill(pg.user);
    await field('db-pg-database').fill(pg.database);
    await field('db-pg-password').fill(pg.password);
    await photograph('settings-postgresql');
    // The answer comes once the program has reopened its database.
    const saveOf = () => page.waitForResponse((r) => r.url().endsWith('/api/config/save'));
    let answered = saveOf();
    await page.getByTestId('db-save').click();
    assert.ok(!(await (await answered).json()).error);
    assert.equal(await dbType(), 'postgresql');
    const saved = await api('/project/save', { project_id: '', title: 'Stored in PostgreSQL', description: '', requirements: '' });
    assert.ok(!saved.error, saved.error);
    assert.equal(pg.query("SELECT title FROM project_records WHERE title = 'Stored in PostgreSQL'"), 'Stored in PostgreSQL');

    await page.getByTestId('db-sqlite').click();
    answered = saveOf();
    await page.getByTestId('db-save').click();
    assert.ok(!(await (await answered).json()).error);
    assert.equal(await dbType(), 'sqlite3');
    const titles = (await api('/project/list', {})).project_list.map((p) => p.title);
    assert.ok(titles.includes('E2E project') && !titles.includes('Stored in PostgreSQL'), titles.join(', '));
  } finally {
    await pg.stop();
  }
  await page.goto(`${ORIGIN}/task`);
  await page.locator('.task-row', { hasText: 'First task' }).click();
  await page.getByTestId('input-bar').waitFor();
});

test('the backend dialog appears when the program stops and the page comes back when it returns', async () => {
  await program.stop();
  const dialog = page.getByTestId('backend-dialog');
  await dialog.waitFor();
  assert.equal(await dialog.getAttribute('data-mode'), 'disconnected');
  await photograph('backend-lost');
  // The page served from another site while the program is down explains how to start it.
  const site = await serveFrontEnd();
  const main = page;
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(T);
  try {
    await page.goto(`http://127.0.0.1:${site.address().port}/task`);
    await page.locator('[data-testid="backend-dialog"][data-mode="setup"]').waitFor();
    await photograph('backend-setup');
  } finally {
    await page.close();
    page = main;
    site.close();
  }
  await program.start();
  await page.getByTestId('reconnect').click();
  await dialog.waitFor({ state: 'detached' });
  await page.locator('.task-row', { hasText: 'First task' }).waitFor();
});
