// Drives the running test build of Quillory (build/test/quillory) for the
// end-to-end tests: each launch gets its own home and XDG directories and its
// own automation socket, through which a test evaluates JavaScript in a
// window's page or calls a command as that page would. X helpers look at the
// real windows on the display the tests run on.
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const defaultBinary = process.env.QY_BINARY || path.join(repoRoot, 'build/test/quillory');

export const APP_ID = 'com.quillory.app';
export const VERSION = '0.1.4';
export const TERMS_VERSION = '2026-07-24';

// Settings of a user who accepted the terms and finished onboarding: with
// them a launch opens no window.
export const ONBOARDED = Object.freeze({
  acceptedTermsVersion: TERMS_VERSION,
  acceptedTermsSurface: 'desktop_onboarding',
  onboardingCompleted: true,
});

export const CONFIGURED_WINDOWS = Object.freeze([
  { label: 'settings', title: 'Quillory Settings' },
  { label: 'onboarding', title: 'Welcome to Quillory' },
  { label: 'history', title: 'History' },
  { label: 'feedback', title: 'Give Feedback' },
  { label: 'report-issue', title: 'Report Issue' },
]);

// Settings opens as "Quillory Settings" and, once its page runs, takes the
// name of the tab it shows: a slow machine may only ever see the latter.
export const SETTINGS_TITLES = Object.freeze(['Quillory Settings', 'General', 'Writing', 'Shortcuts', 'Account', 'About']);

export const CODE_WINDOWS = Object.freeze([
  { label: 'popup', title: 'Quillory' },
  { label: 'compose-history', title: 'Recent drafts' },
  { label: 'overlay', title: 'Select region' },
]);

const verbose = process.env.QY_E2E_VERBOSE === '1';

// A host name whose lookup never answers, as with a dead name server, in a
// launch given neverResolvesEnv: the test build's resolver shim hangs for it.
export const NEVER_RESOLVES = 'never-resolves.test';
const neverResolvesShim = path.join(path.dirname(defaultBinary), 'libnever_resolves.so');

/** The environment that preloads the shim; each lookup that hangs adds a line to `lookupLog`. */
export function neverResolvesEnv(lookupLog) {
  if (!existsSync(neverResolvesShim)) throw new Error(`${neverResolvesShim} does not exist: build it with scripts/build test`);
  return { LD_PRELOAD: neverResolvesShim, QY_TEST_NEVER_RESOLVES_LOG: lookupLog };
}

const slowDiskShim = path.join(path.dirname(defaultBinary), 'libslow_disk.so');

/**
 * The environment that preloads the slow-disk shim: fsync (or, with step
 * 'rename', rename) of files whose name holds `match` waits `ms` first, and
 * `log` gets a "<step> start|end <name>" line around each of their fsyncs
 * and renames.
 */
export function slowDiskEnv({ match, step = 'fsync', ms, log }) {
  if (!existsSync(slowDiskShim)) throw new Error(`${slowDiskShim} does not exist: build it with scripts/build test`);
  return {
    LD_PRELOAD: slowDiskShim,
    QY_TEST_SLOW_DISK_MATCH: match,
    QY_TEST_SLOW_DISK_STEP: step,
    QY_TEST_SLOW_DISK_MS: ms,
    QY_TEST_SLOW_DISK_LOG: log,
  };
}

/** The lines of a slow-disk log so far. */
export async function slowDiskLog(log) {
  try {
    return (await fs.readFile(log, 'utf8')).split('\n').filter(Boolean);
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw error;
  }
}

// Limits that end a wait for something that never comes. They are no speed
// test: a waited-for change ends the wait the moment it is seen, so they can
// stay far above what a loaded two-core machine needs.
export const WAIT_MS = 30_000;
const ANSWER_MS = 30_000;
const OUTPUT_LIMIT = 256 * 1024;
let launchCount = 0;

// ---------------------------------------------------------------- directories

/** A fresh home with its XDG directories under one temporary root. */
export async function makeDirs() {
  const root = await fs.mkdtemp(path.join(os.tmpdir(), 'qy-e2e-'));
  const dirs = {
    root,
    home: path.join(root, 'home'),
    dataHome: path.join(root, 'data'),
    configHome: path.join(root, 'config'),
    cacheHome: path.join(root, 'cache'),
    runtimeDir: path.join(root, 'runtime'),
  };
  for (const dir of [dirs.home, dirs.dataHome, dirs.configHome, dirs.cacheHome]) {
    await fs.mkdir(dir, { recursive: true });
  }
  await fs.mkdir(dirs.runtimeDir, { mode: 0o700 });
  dirs.dataDir = path.join(dirs.dataHome, APP_ID);
  dirs.logFile = path.join(dirs.dataDir, 'logs', 'quillory.log');
  dirs.autostartDir = path.join(dirs.configHome, 'autostart');
  return dirs;
}

/** Removes the directories once nothing running uses them (see endEverythingUsing). */
export async function removeDirs(dirs) {
  await endEverythingUsing(dirs.dataHome);
  await fs.rm(dirs.root, { recursive: true, force: true });
}

/** Writes settings.json into the data directory, as an earlier run would have. */
export async function seedSettings(dirs, settings) {
  await fs.mkdir(dirs.dataDir, { recursive: true });
  await fs.writeFile(path.join(dirs.dataDir, 'settings.json'), JSON.stringify(settings, null, 2));
}

/** Parsed store file from the data directory, or undefined when absent. */
export async function readStoreFile(dirs, name) {
  try {
    return JSON.parse(await fs.readFile(path.join(dirs.dataDir, name), 'utf8'));
  } catch (error) {
    if (error.code === 'ENOENT') return undefined;
    throw error;
  }
}

/** The environment of one launch: the caller's, moved into `dirs`. */
export function quilloryEnv(dirs, extra = {}) {
  const env = {
    ...process.env,
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.dataHome,
    XDG_CONFIG_HOME: dirs.configHome,
    XDG_CACHE_HOME: dirs.cacheHome,
    XDG_RUNTIME_DIR: dirs.runtimeDir,
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
  };
  delete env.WAYLAND_DISPLAY;
  delete env.QY_AUTOMATION_SOCKET;
  if (process.getuid?.() === 0) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = '1';
  for (const [key, value] of Object.entries(extra)) {
    if (value === undefined || value === null) delete env[key];
    else env[key] = String(value);
  }
  return env;
}

// ---------------------------------------------------------------- processes

/**
 * A started program: its output, its exit. The program leads its own process
 * group so that a forced stop also ends the web processes it spawned.
 */
export class Proc {
  constructor(binary, args, env) {
    if (!existsSync(binary)) {
      throw new Error(`${binary} does not exist: build it with scripts/build test`);
    }
    this.binary = binary;
    this.output = '';
    this.exitCode = null;
    this.exitSignal = null;
    this.running = true;
    this.child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    this.pid = this.child.pid;
    const collect = (chunk) => {
      this.output += chunk.toString('utf8');
      if (this.output.length > OUTPUT_LIMIT) this.output = this.output.slice(-OUTPUT_LIMIT);
      if (verbose) process.stderr.write(chunk);
    };
    this.child.stdout.on('data', collect);
    this.child.stderr.on('data', collect);
    /** Resolves with the exit code (null when a signal ended it; see exitSignal). */
    this.exited = new Promise((resolve) => {
      this.child.once('error', (error) => {
        this.output += `\n[spawn failed: ${error.message}]`;
        this.running = false;
        resolve(null);
      });
      this.child.once('exit', (code, signal) => {
        this.running = false;
        this.exitCode = code;
        this.exitSignal = signal;
        resolve(code);
      });
    });
  }

  /** Waits (briefly) until the program's output pipes have closed. */
  drained(timeoutMs = 1000) {
    const closed = new Promise((resolve) => {
      if (this.child.stdout.closed && this.child.stderr.closed) resolve();
      else this.child.once('close', resolve);
    });
    return settledWithin(closed, timeoutMs);
  }

  /** The last lines of what the program printed. */
  outputTail(lines = 40) {
    return this.output.split('\n').slice(-lines).join('\n');
  }

  /** SIGTERM, then SIGKILL to the whole group after `graceMs`. */
  async stop({ graceMs = 5000 } = {}) {
    if (this.pid === undefined) return { code: null, signal: null };
    if (this.running) {
      signal(this.pid, 'SIGTERM');
      if (!(await settledWithin(this.exited, graceMs))) signal(-this.pid, 'SIGKILL');
    }
    await this.exited;
    // Web processes outlive a killed parent for a moment; end any left behind,
    // and wait for them, since they write into the data directory until they go.
    signal(-this.pid, 'SIGKILL');
    await gone((p) => p.pgrp === this.pid, `the program ${this.pid}'s web processes`);
    return { code: this.exitCode, signal: this.exitSignal };
  }
}

// True when `promise` settles within `timeoutMs`; leaves no timer behind.
async function settledWithin(promise, timeoutMs) {
  const abort = new AbortController();
  const timedOut = sleep(timeoutMs, false, { signal: abort.signal }).catch(() => false);
  try {
    return await Promise.race([promise.then(() => true), timedOut]);
  } finally {
    abort.abort();
  }
}

// The processes still running (not ended, not waiting to be reaped), each
// with its process group, executable and environment.
async function liveProcesses() {
  const found = [];
  for (const entry of await fs.readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await fs.readFile(`/proc/${entry}/stat`, 'utf8');
      // "pid (comm) state ppid pgrp …": comm may hold spaces and parentheses.
      const [state, , pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (state === 'Z' || state === 'X') continue;
      const environ = await fs.readFile(`/proc/${entry}/environ`, 'utf8').catch(() => '');
      const exe = await fs.readlink(`/proc/${entry}/exe`).catch(() => '');
      found.push({ pid: Number(entry), pgrp: Number(pgrp), exe, environ: environ.split('\0') });
    } catch {
      // The process ended while we looked.
    }
  }
  return found;
}

// Waits until no live process matches; SIGKILLs the matching ones on each look.
async function gone(matches, what, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const left = (await liveProcesses()).filter(matches);
    if (left.length === 0) return;
    if (Date.now() > deadline) throw new Error(`${what} did not end: ${left.map((p) => p.pid).join(', ')}`);
    for (const { pid } of left) signal(pid, 'SIGKILL');
    await sleep(50);
  }
}

// Ends every process that runs with `dataHome` as its XDG_DATA_HOME (the
// program, instances it started, their web processes) and returns once all
// are gone, so that the directories can be removed with nothing writing them.
async function endEverythingUsing(dataHome) {
  await gone((p) => usesDataHome(p, dataHome), `the processes using ${dataHome}`);
}

const usesDataHome = (p, dataHome) => p.environ.includes(`XDG_DATA_HOME=${dataHome}`);

function signal(pid, name) {
  try {
    process.kill(pid, name);
  } catch (error) {
    if (error.code !== 'ESRCH') throw error;
  }
}

/** Starts the program without the automation seam (e.g. as a second launch). */
export function spawnQuillory({ dirs, env = {}, args = [], binary = defaultBinary }) {
  return new Proc(binary, args, quilloryEnv(dirs, env));
}

/** Pids of the program's processes that run with `dataHome` as their XDG_DATA_HOME. */
export async function instancesUsing(dataHome) {
  return (await liveProcesses())
    .filter((p) => path.basename(p.exe) === 'quillory' && usesDataHome(p, dataHome))
    .map((p) => p.pid);
}

// ---------------------------------------------------------------- automation

/** One JSON-lines connection to the automation socket; answers matched by id. */
class AutomationClient {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    this.buffer = '';
    this.closed = false;
    socket.setEncoding('utf8');
    socket.on('data', (text) => this.#receive(text));
    socket.on('error', () => {});
    socket.on('close', () => {
      this.closed = true;
      this.#rejectAll(new Error('the automation socket closed'));
    });
  }

  #receive(text) {
    this.buffer += text;
    let newline;
    while ((newline = this.buffer.indexOf('\n')) >= 0) {
      const line = this.buffer.slice(0, newline).trim();
      this.buffer = this.buffer.slice(newline + 1);
      if (!line) continue;
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        this.#rejectAll(new Error(`unparseable answer on the automation socket: ${line.slice(0, 200)}`));
        continue;
      }
      const entry = this.pending.get(message.id);
      if (!entry) continue;
      this.pending.delete(message.id);
      clearTimeout(entry.timer);
      if (message.error !== undefined) entry.reject(new Error(String(message.error)));
      else if (message.bytes !== undefined) entry.resolve(Buffer.from(message.bytes, 'base64'));
      else entry.resolve(message.value);
    }
  }

  #rejectAll(error) {
    for (const entry of this.pending.values()) {
      clearTimeout(entry.timer);
      entry.reject(error);
    }
    this.pending.clear();
  }

  request(fields, timeoutMs) {
    if (this.closed) return Promise.reject(new Error('the automation socket is closed'));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`no answer within ${timeoutMs} ms to ${JSON.stringify(fields).slice(0, 200)}`));
      }, timeoutMs);
      this.pending.set(id, { resolve, reject, timer });
      this.socket.write(`${JSON.stringify({ id, ...fields })}\n`);
    });
  }

  close() {
    this.socket.destroy();
  }
}

export class Quillory {
  constructor(proc, dirs, socketPath, ownsDirs) {
    this.proc = proc;
    this.pid = proc.pid;
    this.dirs = dirs;
    this.socketPath = socketPath;
    this.ownsDirs = ownsDirs;
    this.exited = proc.exited;
    this.client = null;
  }

  get exitCode() {
    return this.proc.exitCode;
  }

  get running() {
    return this.proc.running;
  }

  async connect(timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (!this.proc.running) {
        await this.proc.drained();
        const how = this.proc.exitSignal ? `signal ${this.proc.exitSignal}` : `status ${this.proc.exitCode}`;
        throw new Error(`quillory ended with ${how} before opening its automation socket\n${this.proc.outputTail()}`);
      }
      const socket = await new Promise((resolve) => {
        const s = net.createConnection(this.socketPath);
        s.once('connect', () => resolve(s));
        s.once('error', () => {
          s.destroy();
          resolve(null);
        });
      });
      if (socket) {
        this.client = new AutomationClient(socket);
        return;
      }
      await sleep(100);
    }
    throw new Error(`quillory opened no automation socket within ${timeoutMs} ms\n${this.proc.outputTail()}`);
  }

  /** Evaluates a JavaScript expression in a window's page (awaited when a promise). */
  evalIn(window, js, { timeoutMs = ANSWER_MS } = {}) {
    return this.client.request({ window, js }, timeoutMs);
  }

  /** Calls a command as the window's page would; raw-byte answers come back as a Buffer. */
  invoke(window, command, args = {}, { timeoutMs = ANSWER_MS } = {}) {
    return this.client.request({ window, invoke: command, args }, timeoutMs);
  }

  /** Waits until the window's page has loaded (slowest on a cold first run). */
  waitForPage(window, { timeoutMs = 2 * WAIT_MS } = {}) {
    // The view shows a blank document before its page: wait for the page
    // itself, with the command bridge its pages are given.
    const loaded =
      "document.readyState === 'complete' && location.protocol === 'quillory:' && typeof window.__QUILLORY_IPC__ === 'object'";
    return waitFor(async () => (await this.evalIn(window, loaded)) === true, {
      timeoutMs,
      message: `the ${window} page did not finish loading`,
    });
  }

  async logText() {
    try {
      return await fs.readFile(this.dirs.logFile, 'utf8');
    } catch (error) {
      if (error.code === 'ENOENT') return '';
      throw error;
    }
  }

  outputTail(lines) {
    return this.proc.outputTail(lines);
  }

  /** This instance's windows whose title is exactly `name`. */
  findWindows(name, options = {}) {
    return findWindows(name, { ...options, pid: this.pid });
  }

  windowVisible(title) {
    return windowVisible(title, { pid: this.pid });
  }

  /** The Settings window under any of its titles (see SETTINGS_TITLES). */
  async settingsWindows({ onlyVisible = true } = {}) {
    const found = [];
    for (const title of SETTINGS_TITLES) found.push(...(await this.findWindows(title, { onlyVisible })));
    return found;
  }

  /** Ends the program (SIGTERM, then SIGKILL) and removes directories it created. */
  async stop(options) {
    this.client?.close();
    const result = await this.proc.stop(options);
    if (this.ownsDirs) await removeDirs(this.dirs);
    return result;
  }
}

/**
 * Starts build/test/quillory with fresh directories (or `dirs`, which then
 * stay the caller's to remove), optional seeded settings.json, and a fresh
 * automation socket; resolves once the socket answers.
 */
export async function launch({ env = {}, settings, dirs, args = [], binary = defaultBinary, startTimeoutMs = 2 * WAIT_MS } = {}) {
  const ownsDirs = !dirs;
  dirs ??= await makeDirs();
  try {
    if (settings !== undefined) await seedSettings(dirs, settings);
    const socketPath = path.join(dirs.root, `automation-${process.pid}-${++launchCount}.sock`);
    await fs.rm(socketPath, { force: true });
    const proc = new Proc(binary, args, quilloryEnv(dirs, { ...env, QY_AUTOMATION_SOCKET: socketPath }));
    const quillory = new Quillory(proc, dirs, socketPath, ownsDirs);
    try {
      await quillory.connect(startTimeoutMs);
    } catch (error) {
      await quillory.stop();
      throw error;
    }
    return quillory;
  } catch (error) {
    if (ownsDirs) await removeDirs(dirs);
    throw error;
  }
}

/** Lines of the program's output so far that match `pattern`. */
export function countOutput(quillory, pattern) {
  return quillory.proc.output.split('\n').filter((line) => pattern.test(line)).length;
}

/**
 * Starts the program at debug level, which logs each key grab and press, and
 * waits until both hot keys are in place. `presses(kind)` counts the presses
 * of the "capture" or "compose" hot key handled so far.
 */
export async function launchWithHotkeys({ settings = ONBOARDED, env = {}, pages = [], dirs } = {}) {
  const q = await launch({ settings, dirs, env: { ...env, QY_DEBUG: '1' } });
  try {
    await waitFor(() => countOutput(q, /grabbed key/) >= 2, {
      timeoutMs: 20000,
      message: 'the hot keys were not registered',
    });
    for (const page of pages) await q.waitForPage(page);
  } catch (error) {
    await q.stop();
    throw error;
  }
  q.presses = (kind) => countOutput(q, new RegExp(`${kind} hotkey pressed`));
  return q;
}

// ---------------------------------------------------------------- waiting

/** Polls `fn` until it gives a truthy value, which it returns. */
export async function waitFor(fn, { timeoutMs = WAIT_MS, intervalMs = 100, message = 'condition not met' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
      lastError = undefined;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() >= deadline) {
      throw new Error(`${message} within ${timeoutMs} ms${lastError ? `: ${lastError.message}` : ''}`);
    }
    await sleep(intervalMs);
  }
}

/** Resolves like `promise`, or rejects with `message` after `timeoutMs`. */
export function within(promise, timeoutMs, message) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${message} within ${timeoutMs} ms`)), timeoutMs);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Sends one line to an automation socket as it stands and resolves with the
// first answer; the seam answers a line it could not read with id null.
export function exchangeLine(socketPath, line, timeoutMs = 15000) {
  return within(
    new Promise((resolve, reject) => {
      const socket = net.createConnection(socketPath);
      let buffer = '';
      socket.setEncoding('utf8');
      socket.once('error', reject);
      socket.once('connect', () => socket.write(`${line}\n`));
      socket.on('data', (text) => {
        buffer += text;
        const newline = buffer.indexOf('\n');
        if (newline < 0) return;
        socket.destroy();
        resolve(JSON.parse(buffer.slice(0, newline)));
      });
    }),
    timeoutMs,
    'no answer on the automation socket',
  );
}

// ---------------------------------------------------------------- X

function run(command, args, { timeoutMs = 15000 } = {}) {
  return new Promise((resolve) => {
    execFile(command, args, { timeout: timeoutMs, encoding: 'utf8' }, (error, stdout, stderr) => {
      resolve({ code: error ? (typeof error.code === 'number' ? error.code : -1) : 0, stdout, stderr, error });
    });
  });
}

/** Runs xdotool on the tests' display; resolves with its trimmed output. */
export async function xdotool(...args) {
  const result = await run('xdotool', args);
  if (result.code !== 0) {
    throw new Error(`xdotool ${args.join(' ')} failed (${result.code}): ${result.stderr.trim() || result.error?.message}`);
  }
  return result.stdout.trim();
}

/** A real drag with the left button from one screen point to another, by way of the middle. */
export async function pointerDrag([x0, y0], [x1, y1]) {
  await xdotool('mousemove', String(x0), String(y0));
  await xdotool('mousedown', '1');
  await xdotool('mousemove', String(Math.round((x0 + x1) / 2)), String(Math.round((y0 + y1) / 2)));
  await xdotool('mousemove', String(x1), String(y1));
  await xdotool('mouseup', '1');
}

const escapeRegex = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/**
 * X window ids whose title is exactly `name`, optionally only those of one
 * process (by _NET_WM_PID) and only those viewable on screen.
 */
export async function findWindows(name, { pid, onlyVisible = false } = {}) {
  const args = ['search'];
  if (onlyVisible) args.push('--onlyvisible');
  if (pid !== undefined) args.push('--all', '--pid', String(pid));
  args.push('--name', `^${escapeRegex(name)}$`);
  const result = await run('xdotool', args);
  // xdotool says 1 when nothing matched.
  if (result.code === 1 && !result.stdout.trim()) return [];
  if (result.code !== 0) throw new Error(`xdotool ${args.join(' ')} failed: ${result.stderr.trim()}`);
  const ids = result.stdout.split('\n').filter(Boolean).map(Number);
  // xdotool matches titles without regard to case; keep exact titles only.
  const exact = [];
  for (const id of ids) {
    const title = await run('xdotool', ['getwindowname', String(id)]);
    if (title.code === 0 && title.stdout.replace(/\n$/, '') === name) exact.push(id);
  }
  return exact;
}

export async function windowVisible(title, options = {}) {
  return (await findWindows(title, { ...options, onlyVisible: true })).length > 0;
}

/** Saves a PNG of the whole screen. */
export async function screenshot(file) {
  await fs.mkdir(path.dirname(path.resolve(file)), { recursive: true });
  const result = await run('import', ['-window', 'root', `png:${file}`], { timeoutMs: 30000 });
  if (result.code !== 0) throw new Error(`screenshot failed: ${result.stderr.trim() || result.error?.message}`);
  return file;
}

/** The web processes the program started (the kernel cuts the name to 15 characters). */
export async function webProcesses(pid) {
  return new Promise((resolve, reject) => {
    execFile('pgrep', ['-P', String(pid), '-x', 'WebKitWebProces'], { encoding: 'utf8' }, (error, stdout) => {
      // pgrep exits 1 when nothing matches.
      if (error && error.code !== 1) reject(error);
      else resolve(stdout.split('\n').filter(Boolean).map(Number));
    });
  });
}
