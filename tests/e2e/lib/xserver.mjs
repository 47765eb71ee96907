// X servers for the end-to-end tests that want a screen of their own, and
// what the tests read back from an X server rather than from the program:
// an Xvfb on a free display (openbox on it when asked), X commands run
// against a display, a window's frame as xwininfo has it, and one of the
// program's windows found by its role.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';

import { waitFor } from './quillory.mjs';

/** The environment of a command on `display`; the tests' own display when none is named. */
const displayEnv = (display) => (display ? { ...process.env, DISPLAY: display } : process.env);

/**
 * Runs an X command on `display`; resolves with its output (a Buffer with
 * `encoding: 'buffer'`, room enough for a 4K screen's pixels), rejects with
 * the command and what it said.
 */
export function xrun(command, args, display, { encoding = 'utf8' } = {}) {
  return new Promise((resolve, reject) => {
    execFile(
      command,
      args,
      { env: displayEnv(display), encoding, maxBuffer: 256 * 1024 * 1024, timeout: 30_000 },
      (error, stdout, stderr) => {
        if (error) reject(new Error(`${command} ${args.join(' ')}: ${stderr || error.message}`));
        else resolve(stdout);
      },
    );
  });
}

/**
 * Runs an X command on `display` whose failure is an answer (xdotool search
 * says 1 when nothing matched): resolves with { code, stdout, stderr }.
 */
export function xtry(command, args, display) {
  return new Promise((resolve) => {
    execFile(command, args, { env: displayEnv(display), encoding: 'utf8', timeout: 15_000 }, (error, stdout, stderr) =>
      resolve({ code: error ? (typeof error.code === 'number' ? error.code : -1) : 0, stdout, stderr }),
    );
  });
}

/**
 * Starts Xvfb on a free display with these further arguments (its screens,
 * its extensions); resolves with { display, run, background, openbox, stop }.
 */
export async function startXvfb(args) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-noreset', ...args], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 20_000);
    child.stdio[3].on('data', (chunk) => {
      text += chunk.toString();
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    child.once('exit', () => reject(new Error('Xvfb exited')));
  });
  const display = `:${number}`;
  const helpers = [];
  const server = {
    display,
    run: (command, commandArgs, options) => xrun(command, commandArgs, display, options),
    /** Starts a long-running helper on this display; stop() ends it. */
    background(command, commandArgs) {
      const helper = spawn(command, commandArgs, { env: displayEnv(display), stdio: 'ignore' });
      helpers.push(helper);
      return helper;
    },
    /** Starts openbox on this display and waits until it manages it. */
    async openbox() {
      server.background('openbox', ['--sm-disable']);
      await waitFor(async () => /window id/.test(await server.run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])), {
        message: 'openbox did not take over the display',
      });
    },
    async stop() {
      for (const helper of helpers) helper.kill('SIGTERM');
      child.kill('SIGTERM');
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    },
  };
  return server;
}

/** Position, size and whether it is on screen, as the X server has them. */
export async function geometry(id, display) {
  const text = await xrun('xwininfo', ['-id', String(id)], display);
  const field = (name) => Number(text.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  return {
    x: field('Absolute upper-left X'),
    y: field('Absolute upper-left Y'),
    width: field('Width'),
    height: field('Height'),
    viewable: /Map State:\s+IsViewable/.test(text),
  };
}

/** Waits until the window is viewable with these fields of its frame. */
export async function landsAt(id, expected, display) {
  let last;
  try {
    await waitFor(
      async () => {
        last = await geometry(id, display);
        return last.viewable && Object.entries(expected).every(([key, value]) => last[key] === value);
      },
      { message: 'the window did not land' },
    );
  } catch {
    assert.deepEqual(last, { ...last, ...expected, viewable: true }, 'the window did not land where expected');
  }
}

/**
 * The X window of one of the program's windows, found by its role (the
 * window label); undefined while it has never been shown (it has no X window
 * yet).
 */
export async function findWindowOfRole(q, role, display) {
  const search = await xtry('xdotool', ['search', '--all', '--pid', String(q.pid), '--name', '.*'], display);
  for (const id of search.stdout.split('\n').filter(Boolean)) {
    const found = await xtry('xprop', ['-id', id, 'WM_WINDOW_ROLE'], display);
    if (found.stdout.includes(`"${role}"`)) return Number(id);
  }
  return undefined;
}

/** Waits for the X window of the program's window with this role. */
export async function windowOfRole(q, role, display) {
  return waitFor(() => findWindowOfRole(q, role, display), { message: `no "${role}" window` });
}
