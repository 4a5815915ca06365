// The picture of the task page at the top of README.md: a task whose agent ran a command
// in its shell and answered, with the terminal panel open, in the light theme and English.
// Usage: node tests/e2e/readme_screenshot.mjs <path-to-qmt> <out.png>
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { FakeProvider } from './fake_provider.mjs';
import { ORIGIN, Program, api, enterNetns, loadChromium } from './harness.mjs';

const [qmt, out] = process.argv.slice(2).map((a) => resolve(a));
if (!qmt || !out) throw new Error('usage: readme_screenshot.mjs <path-to-qmt> <out.png>');
enterNetns(fileURLToPath(import.meta.url), [qmt, out]);

async function main() {
  const program = new Program(qmt);
  await program.start();
  const fake = await new FakeProvider().start();
  const browser = await loadChromium();
  try {
    await api('/lang/set', { lang: 'en' });
    const p = await api('/llm/save', { name: 'Local models', base_url: fake.baseUrl, api_key: 'sk-local', model_list: 'fake-coder' });
    const project = await api('/project/save', { title: 'Home server' });
    const { task } = await api('/task/save', { project_id: project.project_id, task_id: '', title: 'Disk usage report' });
    await api('/shell/connect', { shell: { type: 'bash' }, task_id: task.task_id, project_id: project.project_id });
    fake.runCommand('df -h / /tmp | head -n 5');
    fake.answer({
      content:
        'The root file system has room to spare.\n\n| Mount | Use |\n|---|---|\n| `/` | see above |\n| `/tmp` | see above |\n\nNothing needs cleaning up today.',
    });
    await api('/shell/command', {
      task_id: task.task_id, command: 'How full are my disks? Summarise it in a table.',
      provider_id: p.provider_id, model: 'fake-coder', mode: 'task',
    });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(`${ORIGIN}/task?project_id=${project.project_id}&task_id=${task.task_id}`);
    await page.locator('.msg-result').first().waitFor({ timeout: 60_000 });
    await page.mouse.move(5, 790);
    await page.screenshot({ path: out });
  } finally {
    await browser.close();
    await fake.stop();
    await program.dispose();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
