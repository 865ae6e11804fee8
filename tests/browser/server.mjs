// server.mjs: what the browser tests stand on. startServer() runs the built varnetto binary in a
// fresh temporary working directory (the repository's templates copied in, its own database) on
// a loopback port of the kernel's choosing; launchBrowser() starts Debian's chromium, headless,
// through playwright-core. Every outside service address points at a closed loopback port unless
// a test passes its own, so no test ever reaches beyond this machine.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');

// playwright-core is installed under web/, which is not above this folder.
const requireFromWeb = createRequire(path.join(repoRoot, 'web', 'package.json'));
const { chromium } = requireFromWeb('playwright-core');

const startDeadlineMs = 30000;
const stopDeadlineMs = 10000;
const pollEveryMs = 50;

export function binaryPath() {
  // Resolved here: the server runs in a directory of its own, where a relative path means nothing.
  const bin = path.resolve(process.env.VARNETTO_BIN ||
    path.join(repoRoot, 'build', 'debug', 'src', 'main', 'varnetto'));
  if (!fs.existsSync(bin)) throw new Error(`varnetto binary not found at ${bin} (set VARNETTO_BIN)`);
  return bin;
}

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch { /* not here */ }
  }
  return null;
}

export function chromiumPath() {
  const found = process.env.CHROMIUM || findOnPath('chromium') || findOnPath('chromium-browser');
  if (!found) throw new Error('chromium not found on PATH (set CHROMIUM)');
  return found;
}

// The TCP port that process `pid` listens on once it runs `binary`, or 0 before: the socket
// inodes of /proc/<pid>/fd looked up among the listening sockets (state 0A) of
// /proc/<pid>/net/tcp and tcp6. The server takes a port of the kernel's choosing (":0") and this
// reads which one: a port picked here and handed over could be taken by another server in
// between (this machine runs many test suites at once), and the test would then speak to that
// one. Until the exec, the child still holds this process's own listeners (the fakes').
function listeningPort(pid, binary) {
  const inodes = new Set();
  try {
    if (fs.realpathSync(`/proc/${pid}/exe`) !== fs.realpathSync(binary)) return 0;
    for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
      try {
        const target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
        if (target.startsWith('socket:[')) inodes.add(target.slice(8, -1));
      } catch { /* closed meanwhile */ }
    }
  } catch {
    return 0;  // the process is gone
  }
  for (const table of ['tcp', 'tcp6']) {
    let lines;
    try {
      lines = fs.readFileSync(`/proc/${pid}/net/${table}`, 'utf8').split('\n').slice(1);
    } catch {
      continue;
    }
    for (const line of lines) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10 || fields[3] !== '0A' || !inodes.has(fields[9])) continue;
      return parseInt(fields[1].slice(fields[1].lastIndexOf(':') + 1), 16);
    }
  }
  return 0;
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => { socket.destroy(); resolve(false); });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `pred` (sync or async) until it gives a truthy value or the deadline passes.
export async function eventually(pred, deadlineMs = 10000) {
  const end = Date.now() + deadlineMs;
  for (;;) {
    const value = await pred();
    if (value || Date.now() >= end) return value;
    await sleep(pollEveryMs);
  }
}

const closedService = 'http://127.0.0.1:9';

function serverEnv(port, extra) {
  return {
    ...process.env,
    VARNETTO_LISTEN: `127.0.0.1:${port}`,
    VARNETTO_SECRET_KEY: 'browser-test-secret-key',
    VARNETTO_DEBRIDLINK_SITE_URL: closedService,
    VARNETTO_DEBRIDLINK_API_URL: `${closedService}/`,
    VARNETTO_TMDB_URL: closedService,
    VARNETTO_TMDB_IMAGE_URL: `${closedService}/t/p`,
    ...extra,
  };
}

export class VarnettoServer {
  constructor(dir, child, env) {
    this.dir = dir;
    this.port = 0;  // known once the server listens
    this.url = '';
    this.child = child;
    this.env = env;
    this.out = '';
    this.err = '';
    this.exited = null;
    child.stdout.on('data', (d) => { this.out += d; });
    child.stderr.on('data', (d) => { this.err += d; });
    this.exitPromise = new Promise((resolve) => {
      child.on('exit', (code, signal) => { this.exited = { code, signal }; resolve(this.exited); });
    });
  }

  stdout() { return this.out; }
  stderr() { return this.err; }

  // `varnetto create-user ...` in the server's working directory (an admin unless `role` says
  // "member"); throws when it fails.
  createUser({ email, password, username = '', name = '', role = '' }) {
    const args = ['create-user', '--email', email, '--password', password];
    if (username) args.push('--username', username);
    if (name) args.push('--name', name);
    if (role) args.push('--role', role);
    const run = spawnSync(binaryPath(), args, { cwd: this.dir, env: this.env, encoding: 'utf8' });
    if (run.status !== 0) {
      throw new Error(`create-user exited ${run.status}: ${run.stderr}`);
    }
    return run.stdout;
  }

  async stop() {
    if (!this.exited) {
      this.child.kill('SIGTERM');
      const ended = await Promise.race([this.exitPromise, sleep(stopDeadlineMs).then(() => null)]);
      if (!ended) {
        this.child.kill('SIGKILL');
        await this.exitPromise;
      }
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Starts the server; resolves once it accepts connections.
export async function startServer({ env = {}, templates = true } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'varnetto-browser-'));
  if (templates) {
    fs.cpSync(path.join(repoRoot, 'templates'), path.join(dir, 'templates'),
      { recursive: true, dereference: true });
  }
  const childEnv = serverEnv(0, env);
  const child = spawn(binaryPath(), [], { cwd: dir, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const server = new VarnettoServer(dir, child, childEnv);
  const ready = await eventually(async () => {
    if (server.exited) return true;
    const port = listeningPort(child.pid, binaryPath());
    return port > 0 && (await canConnect(port)) ? port : 0;
  }, startDeadlineMs);
  if (!ready || server.exited) {
    await server.stop();
    const why = server.exited ? `exited with ${JSON.stringify(server.exited)}` : 'never listened';
    throw new Error(`varnetto ${why}\nstdout:\n${server.out}\nstderr:\n${server.err}`);
  }
  server.port = ready;
  server.url = `http://127.0.0.1:${ready}`;
  return server;
}

// Debian's chromium, headless, with the flags a locked-down machine needs. Playwright gives it a
// fresh profile (--user-data-dir) of its own and adds --no-sandbox.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// The server with one account and a browser for the tests of one describe block: started before
// them, both ended after. Read `server` and `browser` inside the tests, once they have started.
export function serverWithAccount(account) {
  const app = { server: null, browser: null };
  before(async () => {
    app.server = await startServer();
    app.server.createUser(account);
    app.browser = await launchBrowser();
  });
  after(async () => {
    if (app.browser) await app.browser.close();
    if (app.server) await app.server.stop();
  });
  return app;
}
