// What the end-to-end suite and the front-end benchmark share: a network namespace of
// their own, the program started in a scratch folder serving this build's front end,
// and Debian's chromium through playwright-core.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const ORIGIN = 'http://127.0.0.1:7005';

/**
 * Runs `script` again inside a fresh network namespace with loopback up, and exits with
 * its status; returns only when already inside. Root needs no user namespace for it (and
 * keeps the other users, so the suite's PostgreSQL can run as "nobody"); another user
 * gets the rights from a user namespace.
 */
export function enterNetns(script, args) {
  if (process.env.QMT_E2E_NETNS) return;
  const r = spawnSync('unshare', [process.getuid() === 0 ? '-n' : '-rn', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, script, ...args], {
    stdio: 'inherit',
    env: { ...process.env, QMT_E2E_NETNS: '1' },
  });
  process.exit(r.status ?? 1);
}

export function loadChromium() {
  const { chromium } = createRequire(join(root, 'html/package.json'))('playwright-core');
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
}

/** The program in a scratch folder whose html/dist/spa is this build's front end. */
export class Program {
  constructor(binary) {
    this.binary = binary;
    this.work = mkdtempSync(join(tmpdir(), 'qmt-e2e-'));
    mkdirSync(join(this.work, 'html/dist'), { recursive: true });
    symlinkSync(join(root, 'html/dist/spa'), join(this.work, 'html/dist/spa'));
    this.child = null;
  }

  async start() {
    this.child = spawn(this.binary, [], { cwd: this.work, stdio: ['ignore', 'ignore', process.env.QMT_E2E_VERBOSE ? 'inherit' : 'ignore'] });
    const deadline = Date.now() + 30_000;
    for (;;) {
      try {
        if ((await fetch(`${ORIGIN}/api/lang/get`)).ok) return;
      } catch {
        /* not listening yet */
      }
      if (this.child.exitCode !== null) throw new Error(`the program exited with ${this.child.exitCode}`);
      if (Date.now() > deadline) throw new Error('the program did not start listening');
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  stop() {
    return new Promise((done) => {
      if (!this.child || this.child.exitCode !== null) return done();
      this.child.once('exit', () => done());
      this.child.kill('SIGKILL');
    });
  }

  async dispose() {
    await this.stop();
    rmSync(this.work, { recursive: true, force: true });
  }
}

export async function api(path, body) {
  const init = body === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
  return (await fetch(`${ORIGIN}/api${path}`, init)).json();
}

/**
 * Stores the messages of task `taskId` `times` times over, in order, straight into the
 * program's SQLite file (write-ahead log: the running program reads them at once).
 */
export function repeatMessages(work, taskId, times) {
  const db = join(work, 'data/db/ai.sqlite3');
  const sql = (q) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, q]).toString().trim();
  const cols = sql("select group_concat(name, ',') from pragma_table_info('task_message_records') where name <> 'id'");
  const id = taskId.replace(/'/g, "''");
  sql(
    `with recursive n(i) as (select 1 union all select i + 1 from n where i < ${times - 1}) ` +
      `insert into task_message_records (${cols}) select ${cols} from task_message_records, n ` +
      `where task_id = '${id}' order by n.i, task_message_records.id`,
  );
}
