// What the end-to-end suite and the front-end benchmark share: a network namespace of
// their own, the program started in a scratch folder serving this build's front end,
// and Debian's chromium through playwright-core.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { chmodSync, mkdtempSync, mkdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const ORIGIN = 'http://127.0.0.1:7005';

// Variables naming a file a shell or a tool reads at start, or a service of the
// user's session: the machine's, never the run's.
const MACHINE_VARIABLES = ['BASH_ENV', 'ENV', 'ZDOTDIR', 'INPUTRC', 'HISTFILE', 'PROMPT_COMMAND', 'SSH_AUTH_SOCK', 'SSH_AGENT_PID', 'DBUS_SESSION_BUS_ADDRESS'];
const MACHINE_PREFIXES = ['PYENV_', 'VIRTUAL_ENV', 'BASH_FUNC_'];

/**
 * The environment of a run with a home of its own under `home` (empty rc files, the XDG
 * folders inside it), so nothing in the machine's home (a ~/.bashrc with its pyenv)
 * decides a result and the run leaves nothing there.
 */
function hermeticEnv(home) {
  chmodSync(home, 0o755);
  for (const rc of ['.bashrc', '.profile']) writeFileSync(join(home, rc), '');
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (MACHINE_VARIABLES.includes(name) || MACHINE_PREFIXES.some((p) => name.startsWith(p))) continue;
    env[name] = value;
  }
  env.HOME = home;
  for (const [name, sub] of [['XDG_CONFIG_HOME', '.config'], ['XDG_CACHE_HOME', '.cache'], ['XDG_DATA_HOME', '.local/share'], ['XDG_STATE_HOME', '.local/state'], ['XDG_RUNTIME_DIR', '.run']]) {
    mkdirSync(join(home, sub), { recursive: true, mode: 0o700 });
    env[name] = join(home, sub);
  }
  return env;
}

/**
 * Runs `script` again inside a fresh network namespace with loopback up and a home of
 * its own, removed afterwards, and exits with its status; returns only when already
 * inside. Root needs no user namespace for it (and keeps the other users, so the
 * suite's PostgreSQL can run as "nobody"); another user gets the rights from a user
 * namespace.
 */
export function enterNetns(script, args) {
  if (process.env.QMT_E2E_NETNS) return;
  const home = mkdtempSync(join(tmpdir(), 'qmt-e2e-home-'));
  let r;
  try {
    r = spawnSync('unshare', [process.getuid() === 0 ? '-n' : '-rn', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, script, ...args], {
      stdio: 'inherit',
      env: { ...hermeticEnv(home), QMT_E2E_NETNS: '1' },
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
  process.exit(r.status ?? 1);
}

export function loadChromium() {
  const { chromium } = createRequire(join(root, 'html/package.json'))('playwright-core');
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
}

/**
 * Resolves with the first truthy value of `check()` (which may be async), asked again
 * every 50 ms for what has no event to wait on; throws "<what> ..." once `limitMs` has
 * passed, generous so that a loaded machine does not decide the result.
 */
export async function waitUntil(what, check, limitMs = 60_000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} (waited ${limitMs / 1000} s)`);
    await new Promise((r) => setTimeout(r, 50));
  }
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
    await waitUntil('the program did not start listening', async () => {
      try {
        if ((await fetch(`${ORIGIN}/api/lang/get`)).ok) return true;
      } catch {
        /* not listening yet */
      }
      if (this.child.exitCode !== null) throw new Error(`the program exited with ${this.child.exitCode}`);
      return false;
    });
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
