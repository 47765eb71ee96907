// A small X client (fixtures/x-test-client.c, built by the tests) that plays
// the other programs on the desktop: one that holds a key combination, test
// applications that note the keys, focus and pastes they get, and one where
// the user selected a text; it also reads a selection. And a real xterm.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { repoRoot, waitFor, xdotool } from './quillory.mjs';

const CLIENT_SOURCE = path.join(repoRoot, 'tests/e2e/fixtures/x-test-client.c');

let clientBinary;
let buildDir;

/** Builds the client once per test file. */
export async function buildClient() {
  buildDir = await fs.mkdtemp(path.join(os.tmpdir(), 'qy-xclient-'));
  clientBinary = path.join(buildDir, 'x-test-client');
  await new Promise((resolve, reject) => {
    execFile('cc', ['-O1', '-o', clientBinary, CLIENT_SOURCE, '-lX11'], (error, _stdout, stderr) =>
      error ? reject(new Error(`building the X test client failed: ${stderr || error.message}`)) : resolve(),
    );
  });
}

/** A running X test client; its output lines as they come. */
export class XClient {
  constructor(args) {
    this.lines = [];
    this.child = spawn(clientBinary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let buffer = '';
    this.child.stdout.on('data', (chunk) => {
      buffer += chunk.toString('utf8');
      let newline;
      while ((newline = buffer.indexOf('\n')) >= 0) {
        this.lines.push(buffer.slice(0, newline));
        buffer = buffer.slice(newline + 1);
      }
    });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
  }

  async firstLine(prefix) {
    return waitFor(() => this.lines.find((line) => line.startsWith(prefix)), {
      message: `the X test client printed no "${prefix}" line (${this.lines.join(' | ')})`,
    });
  }

  /** Key presses of V with Control held, seen so far. */
  controlV() {
    return this.lines.filter((line) => {
      const [kind, key, state] = line.split(' ');
      return kind === 'key' && key === 'v' && (Number(state) & 4) !== 0;
    }).length;
  }

  /** The texts this window pasted from the clipboard on Control+V, so far. */
  pastes() {
    return this.lines.filter((line) => line.startsWith('paste ')).map((line) => unescapeLine(line.slice(6)));
  }

  /** The key presses seen so far, as "<keysym> <state>". */
  keys() {
    return this.lines.filter((line) => line.startsWith('key ')).map((line) => line.slice(4));
  }

  /** Stops the client as a busy or suspended program: it answers nothing until resumed. */
  pause() {
    this.child.kill('SIGSTOP');
  }

  resume() {
    this.child.kill('SIGCONT');
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      // A stopped client only acts on the signal once it runs again.
      this.child.kill('SIGCONT');
    }
    await this.exited;
  }
}

const unescapeLine = (text) => text.replace(/\\(n|\\)/g, (_, c) => (c === 'n' ? '\n' : '\\'));

/**
 * Another program holding `selection` ("PRIMARY", "CLIPBOARD") with `text`,
 * as where the user selected it; lost() tells once something else took it.
 */
export async function ownSelection(selection, text) {
  const client = new XClient(['own', selection, text]);
  assert.equal(await client.firstLine(''), 'owned', `the X test client could not take ${selection}`);
  client.lost = () => client.lines.includes('lost');
  client.served = () => client.lines.filter((line) => line.startsWith('served ')).length;
  return client;
}

/** What `selection` holds as UTF-8 text now; null when it holds none. */
export async function readSelection(selection) {
  const client = new XClient(['read', selection]);
  // Closed, not just exited: every line it printed is in by then.
  await new Promise((resolve) => client.child.once('close', resolve));
  const line = client.lines.find((l) => l.startsWith('text ') || l === 'none');
  return line?.startsWith('text ') ? unescapeLine(line.slice(5)) : null;
}

/** Another program holding a key combination on the whole desktop. */
export async function holdChord(chord) {
  const client = new XClient(['grab', chord]);
  const line = await client.firstLine('');
  assert.equal(line, 'grabbed', `the X test client could not grab ${chord}`);
  return client;
}

/** A test application's window; resolves once it is mapped. */
export async function openWindow(name, resClass) {
  const client = new XClient(['window', name, resClass]);
  client.id = Number((await client.firstLine('window ')).split(' ')[1]);
  return client;
}

export async function focusedWindow() {
  return Number(await xdotool('getwindowfocus'));
}

export async function focus(client) {
  await xdotool('windowactivate', '--sync', String(client.id));
  await waitFor(async () => (await focusedWindow()) === client.id, { message: 'the test window did not get the focus' });
}

/**
 * A real xterm titled "qy-xterm" whose shell writes every byte it receives to
 * a file (raw mode: a paste arrives as typed, a stray Control+V as the byte
 * 0x16); resolves once it is mapped and listening. `received()` reads what
 * arrived so far.
 */
export async function openXterm() {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'qy-xterm-'));
  const file = path.join(dir, 'received');
  const child = spawn('xterm', ['-T', 'qy-xterm', '-e', 'sh', '-c', `stty raw -echo && exec cat > '${file}'`], {
    stdio: 'ignore',
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const xterm = {
    pid: child.pid,
    received: () => fs.readFile(file, 'utf8'),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      await fs.rm(dir, { recursive: true, force: true });
    },
  };
  try {
    xterm.id = await waitFor(
      async () => Number((await xdotool('search', '--onlyvisible', '--name', '^qy-xterm$').catch(() => '')).split('\n')[0]) || 0,
      { message: 'xterm did not open' },
    );
    await waitFor(() => fs.access(file).then(() => true, () => false), { message: 'cat did not start in xterm' });
  } catch (error) {
    await xterm.stop();
    throw error;
  }
  return xterm;
}

export async function removeClient() {
  if (buildDir) await fs.rm(buildDir, { recursive: true, force: true });
}
