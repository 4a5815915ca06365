// End-to-end cases of undoing agent steps: a file the agent rewrote is restored from the
// step's card after its preview, the restore is undone from the same dialog, and a
// command outside any git work tree carries its note. Registered by e2e.mjs after the
// feature cases (they use the suite's "First task" with bash).
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';

/** @param {object} s the suite: page(), fake(), program(), sendInput, photograph */
export function checkpointTests(s) {
  const page = () => s.page();

  test('checkpoints: restore to before a step shows what changes, restores, and is undone', async () => {
    const file = join(s.program().work, 'e2e-note.txt');
    writeFileSync(file, 'original line\n');
    await page().locator('.task-row', { hasText: 'First task' }).click();
    await page().getByTestId('shell-tag').waitFor();
    s.fake().answer({ toolCalls: [{ name: 'write_file', arguments: JSON.stringify({ path: file, content: 'agent wrote this\n', overwrite: true }) }] });
    s.fake().runCommand('echo outside-any-repository');
    s.fake().answer({ content: 'Rewrote the note.' });
    await s.sendInput('Rewrite the note');
    await page().locator('.msg-result', { hasText: 'Rewrote the note.' }).waitFor();
    assert.equal(readFileSync(file, 'utf8'), 'agent wrote this\n');

    // The command outside a git work tree says it cannot be undone.
    await page().locator('[data-testid="step-checkpoint"][data-not-covered="outside_git"]').last().waitFor();

    const step = page().locator('[data-testid="step-checkpoint"]', { has: page().getByTestId('restore-step') }).last();
    await step.getByTestId('restore-step').click();
    const dialog = page().locator('[data-testid="restore-dialog"][data-state="preview"]');
    await dialog.waitFor();
    const row = dialog.locator('[data-testid="restore-changes"] li');
    assert.equal(await row.count(), 1);
    assert.equal(await row.getAttribute('data-kind'), 'restored');
    assert.match(await row.innerText(), /e2e-note\.txt/);
    assert.equal(readFileSync(file, 'utf8'), 'agent wrote this\n', 'the preview changes nothing');
    await s.photograph('checkpoint-preview');

    await page().getByTestId('confirm-restore').click();
    await page().locator('[data-testid="restore-dialog"][data-state="restored"]').waitFor();
    assert.equal(readFileSync(file, 'utf8'), 'original line\n');

    await page().getByTestId('undo-restore').click();
    await page().locator('[data-testid="restore-dialog"]').waitFor({ state: 'detached' });
    assert.equal(readFileSync(file, 'utf8'), 'agent wrote this\n');
  });
}
