// End-to-end suite of the front end: the real program serving this build's front end
// (html/dist/spa, the copy it embeds), the fake model service, real bash and Debian's chromium driven by
// playwright-core, all inside a network namespace of their own so 127.0.0.1:7005 is
// this run's alone. Writes screenshots of the main screens in both themes and languages.
//
// Usage: node tests/e2e/e2e.mjs <path-to-qmt> [screenshot-dir]
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { test, after, before } from 'node:test';
import { FakeProvider } from './fake_provider.mjs';
import { ORIGIN, Program, api, enterNetns, loadChromium, root } from './harness.mjs';

const qmt = resolve(process.argv[2] ?? join(root, 'build/debug/qmt'));
const shots = resolve(process.argv[3] ?? join(root, 'build/screenshots'));
enterNetns(fileURLToPath(import.meta.url), [qmt, shots]);

const T = 20_000;
let program;
let fake;
let browser;
let page;

async function shot(name) {
  mkdirSync(shots, { recursive: true });
  await page.mouse.move(760, 300); // no tooltip left open by the last click
  await page.waitForTimeout(300); // let transitions (under 200 ms) finish before the picture
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

async function sendInput(text) {
  const box = field('input-box');
  await box.fill(text);
  await box.press('Enter');
}

async function pickOption(selectTestId, label) {
  await page.getByTestId(selectTestId).click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: label }).first().click();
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
  assert.equal(await page.title(), 'Marten Assistant');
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
  fake.answer({ chunks: ['Hel', 'lo, ', 'wor', 'ld!'], chunkDelayMs: 500 });
  await sendInput('Say hello');
  const placeholder = page.locator('[data-msg-id="0"]');
  await placeholder.waitFor();
  const partial = await placeholder.innerText();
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

test('cancel stops a running command', async () => {
  fake.runCommand('sleep 30');
  const asked = fake.requests.length;
  await sendInput('Sleep for a long time');
  await page.getByTestId('stop').click();
  await page.getByTestId('send').waitFor();
  await page.getByTestId('error-card').last().filter({ hasText: /终止|cancel/i }).waitFor();
  assert.equal(fake.requests.length, asked + 1, 'the model is not asked again after a cancel');
});

test('switching the language changes the visible texts', async () => {
  await setLang('en');
  const before = await page.getByTestId('send').innerText();
  await setLang('zh');
  const after = await page.getByTestId('send').innerText();
  assert.equal(before.trim(), 'Send');
  assert.equal(after.trim(), '发送');
  assert.match(await page.getByTestId('side-menu').innerText(), /新建项目/);
  assert.equal((await api('/lang/get')).lang, 'zh');
  await setLang('en');
});

test('the terminal panel opens a bash terminal, or says the terminal is not available yet', async () => {
  await page.getByTestId('toggle-terminal').click();
  await page.getByTestId('connect-dialog').waitFor();
  await pickOption('shell-kind', 'Bash');
  await page.getByTestId('connect').click();
  const panel = page.getByTestId('terminal-panel');
  const notice = page.locator('.el-message', { hasText: /api not found|not available/i });
  await Promise.race([panel.waitFor(), notice.waitFor()]);
  if (await panel.isVisible()) {
    await page.locator('.xterm-helper-textarea').focus();
    await page.keyboard.type('echo term-$((40+2))\n');
    await page.locator('.xterm-rows', { hasText: 'term-42' }).waitFor();
  } else {
    await page.keyboard.press('Escape');
  }
});

async function approvalScreens(suffix) {
  await page.getByTestId('confirm-mode').click();
  fake.runCommand('apt list --installed 2>/dev/null | grep -c ^lib');
  fake.answer({ content: 'ok' });
  await sendInput('Count installed libraries');
  await page.getByTestId('approval-dialog').waitFor();
  await shot(`approval-${suffix}`);
  await page.getByTestId('approval-terminate').click();
  await page.getByTestId('send').waitFor();
  await page.getByTestId('confirm-mode').click();

  fake.runCommand('printf "[sudo] password for user: "; read -s pw; echo');
  fake.answer({ content: 'ok' });
  await sendInput('Install the package');
  await page.getByTestId('waiting-card').waitFor();
  await page.getByTestId('waiting-input').fill('x');
  await shot(`waiting-card-${suffix}`);
  await page.getByTestId('waiting-send').click();
  await page.getByTestId('send').waitFor();
}

test('screenshots of the main screens in both themes and languages', async () => {
  fake.runCommand('for i in $(seq 1 40); do echo "line $i of the build output"; done; ls -la /usr | head -5');
  fake.answer({ content: 'Built.\n\n| step | result |\n|---|---|\n| compile | ok |\n\n```bash\nmake -j4 && ./run\n```\n\nEnergy: $E = mc^2$' });
  await sendInput('Build it');
  await page.locator('.msg-result', { hasText: 'Built.' }).waitFor();
  for (const theme of ['light', 'dark']) {
    for (const lang of ['en', 'zh']) {
      await setLang(lang);
      await setTheme(theme);
      const suffix = `${theme}-${lang}`;
      await page.getByTestId('jump-latest').click().catch(() => {});
      await shot(`task-${suffix}`);
      await approvalScreens(suffix);
      await page.goto(`${ORIGIN}/settings`);
      await page.getByTestId('provider-card').first().waitFor();
      await shot(`settings-${suffix}`);
      await page.goBack();
      await page.getByTestId('input-bar').waitFor();
    }
  }
  await setTheme('light');
  await setLang('en');
});

test('the backend dialog appears when the program stops and the page comes back when it returns', async () => {
  await program.stop();
  const dialog = page.getByTestId('backend-dialog');
  await dialog.waitFor();
  assert.equal(await dialog.getAttribute('data-mode'), 'disconnected');
  await shot('backend-dialog-light-en');
  await program.start();
  await page.getByTestId('reconnect').click();
  await dialog.waitFor({ state: 'detached' });
  await page.locator('.task-row', { hasText: 'First task' }).waitFor();
});
