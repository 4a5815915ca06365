// End-to-end cases of the chat and command-card actions, search across tasks and the
// statistics line. Registered by e2e.mjs at its place in the suite's order (they use
// the suite's program, fake model service, page and its "E2E project" with bash).
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ORIGIN, api, waitUntil } from './harness.mjs';

/**
 * Copies the newest message of task `taskId` `n` times (new ids, after it) straight into
 * the program's SQLite file, so older messages leave the first page.
 */
function appendCopiesOfLast(work, taskId, n) {
  const db = join(work, 'data/db/ai.sqlite3');
  const sql = (q) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, q]).toString().trim();
  const cols = sql("select group_concat(name, ',') from pragma_table_info('task_message_records') where name <> 'id'");
  const id = taskId.replace(/'/g, "''");
  sql(
    `with recursive n(i) as (select 1 union all select i + 1 from n where i < ${n}) ` +
      `insert into task_message_records (${cols}) select ${cols} from task_message_records, n ` +
      `where id = (select max(id) from task_message_records where task_id = '${id}') order by n.i`,
  );
}

/**
 * @param {object} s the suite: page(), fake(), program(), and its helpers field, lastCard,
 *   sendInput, photograph, setLang, taskWith, storedCount
 */
export function featureTests(s) {
  const page = () => s.page();
  const clipboard = () => page().evaluate(() => navigator.clipboard.readText());
  const lastUserText = () => s.fake().requests.filter((r) => r.path.endsWith('/chat/completions')).at(-1).body.messages.filter((m) => m.role === 'user').at(-1).content;

  test('answers: the statistics line shows tokens, speed and duration; copy takes the whole answer', async () => {
    await page().context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
    const answer = 'First line of the answer.\n\n```bash\necho copied-block\n```\n\nLast line.';
    const t = await s.taskWith('Answer actions', ['Tell me something'], () => answer);
    await page().goto(`${ORIGIN}/task?project_id=${t.projectId}&task_id=${t.taskId}`);
    const result = page().locator('.msg-result', { hasText: 'Last line.' });
    await result.waitFor();
    const stats = await result.getByTestId('message-stats').innerText();
    assert.match(stats, /\d+(\.\d)? tok\/s/, stats);
    assert.match(stats, /\b\d+ ms\b|\b\d+\.\d\d s\b/, stats);
    const stored = (await api('/task/message/list', { task_id: t.taskId })).message_list.at(-1).ai_meta;
    assert.ok(stored.total_duration > 0 && stored.eval_duration > 0 && stored.eval_duration <= stored.total_duration, JSON.stringify(stored));

    await result.getByTestId('message-copy').click();
    await page().waitForFunction((want) => navigator.clipboard.readText().then((t) => t === want), answer);
    // The input's own copy takes its text.
    await page().locator('.msg-user').getByTestId('message-copy').click();
    await page().waitForFunction(() => navigator.clipboard.readText().then((t) => t === 'Tell me something'));
  });

  test('a sent message is edited and sent again; the latest answer is regenerated from its question', async () => {
    const user = page().locator('.msg-user').first();
    await user.hover();
    await user.getByTestId('message-edit').click();
    const box = page().getByTestId('message-edit-box');
    assert.equal(await box.inputValue(), 'Tell me something');
    assert.ok(await box.evaluate((el) => el === document.activeElement), 'the editor takes the focus');
    await page().keyboard.press('Escape');
    await page().getByTestId('message-editor').waitFor({ state: 'detached' });

    await user.hover();
    await user.getByTestId('message-edit').click();
    await box.fill('Tell me something else');
    await s.photograph('message-edit');
    s.fake().answer({ content: 'Here is something else.' });
    await box.press('Enter');
    await page().locator('.msg-user', { hasText: 'Tell me something else' }).waitFor();
    await page().locator('.msg-result', { hasText: 'Here is something else.' }).waitFor();
    assert.equal(lastUserText(), 'Tell me something else');
    assert.equal(await page().locator('.msg-user').first().innerText().then((t) => t.includes('Tell me something')), true, 'the first input stays');

    // Only the latest answer offers regenerate (once its run has ended: the streamed
    // answer shows before that), and it asks the same question again.
    const regenerate = page().getByTestId('message-regenerate');
    const offeredOnlyBy = (text) => async () =>
      (await regenerate.count()) === 1 && (await page().locator('.msg-result', { hasText: text }).getByTestId('message-regenerate').count()) === 1;
    await waitUntil('the latest answer alone offers regenerate', offeredOnlyBy('Here is something else.'));
    const asked = s.fake().requests.length;
    s.fake().answer({ content: 'A regenerated answer.' });
    await regenerate.click();
    await page().locator('.msg-result', { hasText: 'A regenerated answer.' }).waitFor();
    assert.equal(s.fake().requests.length, asked + 1);
    assert.equal(lastUserText(), 'Tell me something else');
    await waitUntil('the regenerated answer alone offers regenerate', offeredOnlyBy('A regenerated answer.'));
  });

  test('command cards: find within the output, copy it, and run the command again by hand', async () => {
    await page().locator('.task-row', { hasText: 'First task' }).click();
    await page().getByTestId('shell-tag').waitFor();
    s.fake().runCommand('seq 1 60 | sed "s/^/row /"');
    s.fake().answer({ content: 'Printed the rows.' });
    await s.sendInput('Print sixty rows');
    await page().locator('.msg-result', { hasText: 'Printed the rows.' }).waitFor();
    const card = s.lastCard();
    await card.filter({ hasText: 'row 60' }).waitFor();

    await card.getByTestId('command-find').click();
    const find = card.getByTestId('output-find-input');
    assert.ok(await find.evaluate((el) => el === document.activeElement), 'the find box takes the focus');
    await find.fill('ROW 4');
    const count = card.getByTestId('output-find-count');
    await count.filter({ hasText: '1 of 11' }).waitFor(); // row 4, row 40 … row 49
    assert.equal(await page().evaluate(() => CSS.highlights.get('output-find')?.size), 11);
    await find.press('Enter');
    await count.filter({ hasText: '2 of 11' }).waitFor();
    await find.press('Shift+Enter');
    await find.press('Shift+Enter');
    await count.filter({ hasText: '11 of 11' }).waitFor();
    // The output unfolds for finding: its first rows, folded away before, are searched too.
    await find.fill('row 7');
    await count.filter({ hasText: '1 of 1' }).waitFor();
    await find.fill('row 4');
    await s.photograph('output-find');
    await find.press('Escape');
    await card.getByTestId('output-find').waitFor({ state: 'detached' });
    assert.equal(await page().evaluate(() => CSS.highlights.get('output-find')?.size ?? 0), 0);

    await card.getByTestId('command-copy-output').click();
    await page().waitForFunction(() => navigator.clipboard.readText().then((t) => t.includes('row 1\nrow 2\n') && t.trimEnd().endsWith('row 60')));

    const cards = page().getByTestId('command-card').filter({ hasText: 'seq 1 60' });
    assert.equal(await cards.count(), 1);
    const asked = s.fake().requests.length;
    await card.getByTestId('command-rerun').click();
    await page().locator('.msg-manual_result [data-testid="command-card"]', { hasText: 'seq 1 60' }).filter({ hasText: 'row 60' }).waitFor();
    assert.equal(await cards.count(), 2);
    assert.equal(s.fake().requests.length, asked, 'running by hand does not ask the model');
  });

  test('search: Ctrl+Shift+F finds task titles and messages across tasks; a message opens scrolled to and highlighted', async () => {
    const t = await s.taskWith('Quarterly zephyr report', ['Where did the zephyrine backup go?'], () => 'It went to /srv/backup.');
    appendCopiesOfLast(s.program().work, t.taskId, 120); // the question leaves the first page
    const ids = (await api('/task/message/list', { task_id: t.taskId, before_id: 0 })).message_list.map((m) => m.id);
    assert.equal(ids.length, 100);
    await page().goto(`${ORIGIN}/task`);
    await page().getByTestId('side-menu').waitFor();
    await page().locator('.task-head, .empty-state').first().waitFor();

    await page().keyboard.press('Control+Shift+F');
    const box = page().getByTestId('search-input');
    await box.waitFor();
    await page().waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'search-input'); // the box takes the focus
    await box.fill('ZEPHYR');
    const taskHit = page().getByTestId('search-task-hit').filter({ hasText: 'Quarterly zephyr report' });
    const messageHit = page().getByTestId('search-message-hit').filter({ hasText: 'Where did the zephyrine backup go?' });
    await taskHit.waitFor();
    await messageHit.waitFor();
    assert.equal(await messageHit.locator('mark').first().innerText(), 'zephyr');
    // Each language's picture: the language switch is on the rail, under the dialog.
    for (const lang of ['zh', 'en']) {
      await s.photograph('search');
      await page().keyboard.press('Escape');
      await box.waitFor({ state: 'detached' });
      await s.setLang(lang);
      await page().keyboard.press('Control+Shift+F');
      await messageHit.waitFor(); // the query and its hits stay while the dialog is closed
    }

    // The message hit: Down moves past the task hit, Enter opens it.
    await box.press('ArrowDown');
    await box.press('Enter');
    await page().waitForURL((u) => u.searchParams.get('task_id') === t.taskId && u.searchParams.get('hit'));
    const hitId = Number(new URL(page().url()).searchParams.get('hit'));
    assert.ok(hitId > 0 && hitId < Math.min(...ids), 'the hit is older than the first page');
    const marked = page().locator(`.msg.search-hit[data-msg-id="${hitId}"]`);
    await marked.waitFor();
    await page().waitForFunction(
      (id) => {
        const el = document.querySelector(`[data-msg-id="${id}"]`);
        const box = document.querySelector('[data-testid="message-scroller"]').getBoundingClientRect();
        const r = el.getBoundingClientRect();
        return r.top >= box.top && r.bottom <= box.bottom;
      },
      hitId,
    );
    assert.equal(await page().evaluate(() => CSS.highlights.get('search-hit')?.size), 1);
    await s.photograph('search-hit');

    // A title hit opens its task; a query with pattern characters is text.
    await page().keyboard.press('Control+Shift+F');
    await box.fill('quarterly');
    await taskHit.click();
    await page().waitForURL((u) => u.searchParams.get('task_id') === t.taskId && !u.searchParams.get('hit'));
    await page().locator('.msg.search-hit').waitFor({ state: 'detached' });
    await page().keyboard.press('Control+Shift+F');
    await box.fill('%zephyr%');
    await page().getByTestId('search-none').waitFor();
    await page().keyboard.press('Escape');
    await box.waitFor({ state: 'detached' });
  });

  test('search: a hit inside a folded command output unfolds it to the hit, in view and highlighted', async () => {
    await page().locator('.task-row', { hasText: 'First task' }).click();
    await page().getByTestId('shell-tag').waitFor();
    // The hit is in the middle of the output: folded away, and deep in the unfolded block.
    s.fake().runCommand("seq 1 40; printf 'quo%s\\n' kka-burrow; seq 41 100");
    s.fake().answer({ content: 'Printed the burrow.' });
    await s.sendInput('Print the burrow');
    await page().locator('.msg-result', { hasText: 'Printed the burrow.' }).waitFor();
    const card = s.lastCard().filter({ hasText: 'kka-burrow' });
    await card.getByTestId('exit-chip').filter({ hasText: 'exit 0' }).waitFor();
    assert.doesNotMatch(await card.getByTestId('command-output').innerText(), /quokka-burrow/, 'folded away at first');

    await page().keyboard.press('Control+Shift+F');
    const box = page().getByTestId('search-input');
    await box.fill('quokka-burrow');
    await page().getByTestId('search-message-hit').filter({ hasText: 'quokka-burrow' }).first().click();
    await page().waitForURL((u) => Boolean(u.searchParams.get('hit')));
    const hitId = Number(new URL(page().url()).searchParams.get('hit'));
    const marked = page().locator(`.msg.search-hit[data-msg-id="${hitId}"]`);
    await marked.getByTestId('command-output').filter({ hasText: 'quokka-burrow' }).waitFor();
    // One occurrence, marked, and inside what both the output block and the list show.
    await page().waitForFunction(() => {
      const hl = CSS.highlights.get('search-hit');
      if (hl?.size !== 1) return false;
      const r = [...hl][0].getBoundingClientRect();
      const inside = (el) => {
        const b = el.getBoundingClientRect();
        return r.top >= b.top && r.bottom <= b.bottom;
      };
      const out = [...hl][0].startContainer.parentElement.closest('[data-testid="command-output"]');
      return Boolean(out) && inside(out) && inside(document.querySelector('[data-testid="message-scroller"]'));
    });
    await s.photograph('search-hit-output');
  });
}
