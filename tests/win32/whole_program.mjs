// The Windows program as a whole, under Wine: qmt.exe in a network namespace of its own
// with a Wine prefix, a home and a data folder of the run's own. It answers the API from
// this (Linux) side, keeps projects and tasks in its SQLite file across a restart (the
// first copy is killed, so only what was stored counts), streams task messages on the
// push channel, and carries out a task-mode input through a cmd session: the fake model
// service (Linux, on the same loopback) asks for a command, Wine's cmd runs it, and the
// command's output comes back both as the stored tool result and on the push channel.
// The data folder has a Chinese name: the arguments and the paths made from them reach the
// disk as UTF-8.
// Usage: node tests/win32/whole_program.mjs <wine64> <qmt.exe>
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { FakeProvider } from '../e2e/fake_provider.mjs';
import { enterNetns, waitUntil } from '../e2e/harness.mjs';

const [wine, qmt] = process.argv.slice(2).map((a) => resolve(a));
if (!wine || !qmt) throw new Error('usage: whole_program.mjs <wine64> <qmt.exe>');
enterNetns(fileURLToPath(import.meta.url), [wine, qmt]);

// Wine's first start of a prefix and its programs are slow on a loaded machine: every
// wait is generous, none decides the result by its length.
const START_LIMIT_MS = 180_000;
const PORT = 17_305;
const ORIGIN = `http://127.0.0.1:${PORT}`;
const DATA = '数据';

const work = mkdtempSync(join(tmpdir(), 'qmt-wine-'));
const env = {
  ...process.env,
  WINEPREFIX: join(work, 'prefix'),
  WINEDEBUG: '-all',
  // No Mono or Gecko installers, and no host browser for a link the program opens.
  WINEDLLOVERRIDES: 'mscoree,mshtml=,winebrowser.exe=d',
};
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
const wineserver = join(resolve(wine, '..'), 'wineserver64');

async function api(path, body) {
  const init = body === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
  const res = await fetch(`${ORIGIN}/api${path}`, init);
  return res.json();
}

// One copy of qmt.exe serving the data folder DATA of the run's folder.
class WineProgram {
  async start() {
    this.output = '';
    this.child = spawn(wine, [qmt, '--no-window', '--port', String(PORT), '--data', DATA], { cwd: work, env, stdio: ['ignore', 'pipe', 'pipe'] });
    for (const stream of [this.child.stdout, this.child.stderr]) stream.on('data', (d) => (this.output += d));
    await waitUntil('qmt.exe did not start listening', async () => {
      if (this.child.exitCode !== null) throw new Error(`qmt.exe exited with ${this.child.exitCode}:\n${this.output}`);
      try {
        return (await fetch(`${ORIGIN}/api/lang/get`)).ok;
      } catch {
        return false;
      }
    }, START_LIMIT_MS);
  }

  // Killed, as a crash or a power cut would end it: only what it stored survives.
  kill() {
    return new Promise((done) => {
      if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return done();
      this.child.once('exit', () => done());
      this.child.kill('SIGKILL');
    });
  }
}

// The push channel as a page holds it: every event's data, parsed, in arrival order.
class PushClient {
  constructor() {
    this.events = [];
    this.abort = new AbortController();
  }

  async open() {
    const res = await fetch(`${ORIGIN}/api/push?client_id=wine-test`, { signal: this.abort.signal });
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type') ?? '', /text\/event-stream/);
    this.reading = (async () => {
      const decoder = new TextDecoder();
      let pending = '';
      try {
        for await (const chunk of res.body) {
          pending += decoder.decode(chunk, { stream: true });
          let end;
          while ((end = pending.indexOf('\n\n')) >= 0) {
            const block = pending.slice(0, end);
            pending = pending.slice(end + 2);
            const data = block.split('\n').find((l) => l.startsWith('data:'));
            if (data) this.events.push(JSON.parse(data.slice(5)));
          }
        }
      } catch (e) {
        if (e.name !== 'AbortError') throw e;
      }
    })();
  }

  close() {
    this.abort.abort();
    return this.reading;
  }
}

function messages(taskId) {
  return api('/task/message/list', { task_id: taskId }).then((r) => r.message_list ?? []);
}

async function main() {
  const fake = await new FakeProvider().start();
  let program = new WineProgram();
  let push;
  try {
    const boot = spawnSync(wine, ['wineboot', '--init'], { cwd: work, env, stdio: 'ignore', timeout: START_LIMIT_MS });
    assert.equal(boot.status, 0, `wineboot failed (${boot.error ?? boot.status})`);
    await program.start();

    // The API: a project and a task in it.
    const project = await api('/project/save', { project_id: '', title: 'Wine project', description: 'kept on disk', requirements: '' });
    assert.ok(project.project_id, JSON.stringify(project));
    const { task } = await api('/task/save', { project_id: project.project_id, task_id: '', title: 'Wine task' });
    assert.ok(task?.task_id, 'the task was not saved');
    const provider = await api('/llm/save', { name: 'Fake models', base_url: fake.baseUrl, api_key: 'sk-wine', model_list: 'fake-coder' });
    assert.ok(provider.provider_id, JSON.stringify(provider));

    const database = join(work, DATA, 'data/db/ai.sqlite3');
    assert.ok(existsSync(database), `no database at ${database}`);

    // Kept across a restart: the first copy is killed, the second reads the SQLite file.
    await program.kill();
    program = new WineProgram();
    await program.start();
    const projects = (await api('/project/list', {})).project_list ?? [];
    const kept = projects.find((p) => p.project_id === project.project_id);
    assert.ok(kept, `the project is gone after the restart: ${JSON.stringify(projects)}`);
    assert.equal(kept.title, 'Wine project');
    const tasks = (await api('/task/list', { project_id: project.project_id })).task_list ?? [];
    assert.ok(tasks.some((t) => t.task_id === task.task_id && t.title === 'Wine task'), `the task is gone: ${JSON.stringify(tasks)}`);

    // A cmd session for the task, then a task-mode input the agent answers by a command.
    const kinds = (await api('/system/shell-kinds')).shell_kinds ?? [];
    assert.ok(kinds.some((k) => k.value === 'cmd'), `cmd is not offered: ${JSON.stringify(kinds)}`);
    const connected = await api('/shell/connect', { shell: { type: 'cmd' }, task_id: task.task_id, project_id: project.project_id });
    assert.ok(!connected.error, `the cmd session did not start: ${connected.error ?? connected.message}`);
    push = new PushClient();
    await push.open();
    fake.runCommand('echo whole-program-%NUMBER_OF_PROCESSORS%-ok');
    fake.answer({ content: 'The command ran.' });
    const sent = await api('/shell/command', {
      task_id: task.task_id, command: 'Print a marker through the shell.', provider_id: provider.provider_id, model: 'fake-coder',
      mode: 'task', clean_context: false, enable_web_search: false,
    });
    assert.ok(!sent.error, sent.error);
    const marker = /whole-program-\d+-ok/;
    const stored = await waitUntil('the command\'s output was never stored', async () => {
      const list = await messages(task.task_id);
      return list.some((m) => marker.test(JSON.stringify(m))) && list;
    }, START_LIMIT_MS);
    await waitUntil('the final answer was never stored', async () => (await messages(task.task_id)).some((m) => JSON.stringify(m).includes('The command ran.')), START_LIMIT_MS);
    assert.ok(stored.length >= 2);
    // The model was asked twice: once for the input, once with the command's result.
    const completions = fake.requests.filter((r) => r.path.endsWith('/chat/completions'));
    assert.ok(completions.length >= 2, `${completions.length} completions asked for`);
    assert.match(JSON.stringify(completions.at(-1).body), marker);
    // The same run, live on the push channel under the task's id.
    await waitUntil('no pushed event carried the command\'s output', async () =>
      push.events.some((e) => e.type === task.task_id && marker.test(JSON.stringify(e[task.task_id]))));
    console.log('whole program under Wine: API, restart, push channel and a cmd task run passed');
  } catch (e) {
    console.error(`qmt.exe output:\n${program.output ?? ''}`);
    throw e;
  } finally {
    await push?.close();
    await program.kill();
    await fake.stop();
    // Ends this prefix's Wine server (and nothing else's), then removes the run's folder.
    spawnSync(wineserver, ['-k'], { env, stdio: 'ignore', timeout: 60_000 });
    spawnSync(wineserver, ['-w'], { env, stdio: 'ignore', timeout: 60_000 });
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
