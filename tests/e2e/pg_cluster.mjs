// A throw-away PostgreSQL 15 cluster for the end-to-end suite, like the C++ tests'
// (tests/support/pg_cluster.*): initdb in a fresh folder, a server on a free loopback
// port with password authentication, one database for the program; stopped and removed
// by stop(). PostgreSQL refuses to run as root: as root the cluster runs as "nobody".
import { chownSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { spawn, spawnSync } from 'node:child_process';
import net from 'node:net';
import { join } from 'node:path';

const BIN = '/usr/lib/postgresql/15/bin';
const NOBODY = 65534;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export class PgCluster {
  user = 'qmt_e2e';
  password = 'e2e pass "quoted"';
  database = 'qmt_e2e';
  host = '127.0.0.1';

  /** Runs a PostgreSQL tool (as "nobody" when we are root); throws with its output on failure. */
  tool(name, args, env = {}) {
    const asNobody = process.getuid() === 0;
    const argv = asNobody ? ['setpriv', '--reuid', String(NOBODY), '--regid', String(NOBODY), '--clear-groups', join(BIN, name), ...args] : [join(BIN, name), ...args];
    const r = spawnSync(argv[0], argv.slice(1), { cwd: this.root, env: { ...process.env, ...env }, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`${name} failed (${r.status}): ${r.stderr || r.stdout}`);
    return r.stdout;
  }

  async start() {
    this.root = mkdtempSync('/tmp/qmt-e2e-pg-');
    const pwfile = join(this.root, 'pwfile');
    writeFileSync(pwfile, `${this.password}\n`, { mode: 0o600 });
    if (process.getuid() === 0) for (const p of [this.root, pwfile]) chownSync(p, NOBODY, NOBODY);
    const data = join(this.root, 'data');
    this.tool('initdb', ['-D', data, '-U', this.user, `--pwfile=${pwfile}`, '--auth-host=scram-sha-256', '--auth-local=scram-sha-256', '-E', 'UTF8', '--no-locale', '--no-sync', '--no-instructions']);
    this.port = await freePort();
    const args = ['-D', data, '-p', String(this.port), '-k', this.root, '-c', 'listen_addresses=127.0.0.1', '-c', 'fsync=off', '-c', 'synchronous_commit=off'];
    const asNobody = process.getuid() === 0;
    this.server = asNobody
      ? spawn('setpriv', ['--reuid', String(NOBODY), '--regid', String(NOBODY), '--clear-groups', '--pdeathsig', 'TERM', join(BIN, 'postgres'), ...args], { cwd: this.root, stdio: ['ignore', 'ignore', 'pipe'] })
      : spawn(join(BIN, 'postgres'), args, { cwd: this.root, stdio: ['ignore', 'ignore', 'pipe'] });
    // The server's log says when it is ready; an early exit is a failed start.
    await new Promise((resolve, reject) => {
      let log = '';
      const onData = (chunk) => {
        log += chunk;
        if (log.includes('database system is ready to accept connections')) resolve();
      };
      this.server.stderr.on('data', onData);
      this.server.once('exit', (code) => reject(new Error(`postgres exited (${code}):\n${log}`)));
    });
    this.server.removeAllListeners('exit');
    this.server.stderr.resume();
    this.tool('createdb', ['-h', this.host, '-p', String(this.port), '-U', this.user, this.database], { PGPASSWORD: this.password });
    return this;
  }

  /** One query's rows as text (psql, unaligned, tuples only). */
  query(sql) {
    return this.tool('psql', ['-h', this.host, '-p', String(this.port), '-U', this.user, '-d', this.database, '-At', '-c', sql], { PGPASSWORD: this.password }).trim();
  }

  async stop() {
    if (this.server && this.server.exitCode === null) {
      const ended = new Promise((r) => this.server.once('exit', r));
      // Fast shutdown: the program may still hold a connection, which a smart one waits for.
      this.server.kill('SIGINT');
      await ended;
    }
    if (this.root) rmSync(this.root, { recursive: true, force: true });
  }
}
