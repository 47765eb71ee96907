// The capture road of the running program at the display's size, next to
// Flameshot on the same display: hot key to overlay mapped and to the frozen
// frame painted (rounds as a user makes them, alternating with `flameshot
// gui` while Flameshot's daemon runs, as it does for its users from login;
// then a few rounds of Flameshot started cold), process start to setup done
// and to the hot keys, and the memory of all the program's processes idle
// and after the captures. Ends with the table of the figures that matter,
// each against its target. Prints figures; asserts nothing.
// Run by bench/capture-4k.sh inside a test desktop (scripts/session).
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { signIn, startFixtures } from '../tests/e2e/lib/fixtures.mjs';
import { countOutput, waitFor, xdotool } from '../tests/e2e/lib/quillory.mjs';
import { describePss as describeByProcess, mb, median as medianOf, ms } from './lib/resident.mjs';
import { captureRound, freshLaunch, mappings, processGroup, pss, screenSize, stopLaunch } from './lib/resident.mjs';

const rounds = Number(process.argv[2] ?? 8);
const extraCaptures = Number(process.argv[3] ?? 8);
const coldRounds = Math.min(rounds, 4);
const timer = process.env.QY_OVERLAY_TIMER;
// The 4K press to "capture-start" of capture_bench, measured by the script just before.
const figure = (text) => (text ? Number(text) : NaN);
const pressToStart = figure(process.env.QY_PRESS_TO_START_MS);
const pressToStartAfterPause = figure(process.env.QY_PRESS_TO_START_AFTER_PAUSE_MS);

// A timing the timer could not take comes back negative: it is no figure.
const median = (values) => medianOf(values.filter((v) => v >= 0));
const row = (what, ours, peer = '', ratio = '') =>
  console.log(`  ${what.padEnd(52)} ${String(ours).padStart(14)}  ${String(peer).padStart(22)}  ${ratio}`);

// The desktop's pattern changes before every round (see overlay_timer.c).
let desktop;
let pattern = 0;
async function nextPattern() {
  pattern += 1;
  const ready = new Promise((resolve) => {
    const onData = (chunk) => {
      if (!chunk.toString().includes(`ready ${pattern}`)) return;
      desktop.stdout.off('data', onData);
      resolve();
    };
    desktop.stdout.on('data', onData);
  });
  desktop.stdin.write(`${pattern}\n`);
  await ready;
  return String(pattern);
}

function runTimer(args, env = process.env) {
  return new Promise((resolve) => {
    const child = spawn(timer, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (c) => (out += c));
    child.once('exit', () => {
      const [mapped, painted] = out.trim().split(/\s+/).map(Number);
      resolve(out.includes('timeout') ? { mapped: NaN, painted: NaN } : { mapped, painted });
    });
  });
}

// With QY_BENCH_DETAIL=1: the largest mappings of each of the program's
// processes, to tell what holds memory after the captures.
async function largestMappings(pgid, count = 6) {
  if (process.env.QY_BENCH_DETAIL !== '1') return;
  for (const { pid, name } of await processGroup(pgid)) {
    try {
      const maps = (await mappings(pid)).sort((a, b) => b.pss - a.pss);
      const top = maps.slice(0, count).map((m) => `${mb(m.pss)} of ${mb(m.size)} ${m.name}`);
      console.log(`    ${name} ${pid}: ${top.join('; ')}`);
    } catch {
      // Gone meanwhile.
    }
  }
}

const describePss = (measured) => `${describeByProcess(measured)}; private to them ${mb(measured.privateKb)}`;

// Setup is done when the automation seam answers: it starts taking
// connections right after setup returns, and a request for a window that
// does not exist is answered at once on the main loop.
function setupAnswered(dir) {
  return new Promise((resolve, reject) => {
    const deadline = performance.now() + 30000;
    const attempt = async () => {
      if (performance.now() > deadline) return reject(new Error('no answer from the automation socket'));
      const name = (await fs.readdir(dir).catch(() => [])).find((f) => /^automation-.*\.sock$/.test(f));
      if (!name) return setTimeout(attempt, 2);
      const socket = net.createConnection(path.join(dir, name));
      socket.once('error', () => {
        socket.destroy();
        setTimeout(attempt, 2);
      });
      socket.once('connect', () => socket.write('{"id":1,"window":"-","js":"1"}\n'));
      socket.once('data', () => {
        const at = performance.now();
        socket.destroy();
        resolve(at);
      });
    };
    attempt();
  });
}

async function coldStart() {
  const { q, started, watched } = await freshLaunch({ env: { QY_DEBUG: '1' }, before: (dirs) => setupAnswered(dirs.root) });
  const setup = (await watched) - started;
  await waitFor(() => countOutput(q, /grabbed key/) >= 2, { timeoutMs: 20000, intervalMs: 5, message: 'no hot keys' });
  const hotKeys = performance.now() - started;
  return { q, setup, hotKeys };
}

const quilloryRound = async (q, screen) =>
  captureRound(q, screen, { press: async () => runTimer(['key', await nextPattern(), 'ctrl+alt+r']), what: 'round' });

const flameshotEnv = (home) => ({ ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') });
const running = (args) =>
  new Promise((resolve) => spawn('pgrep', args).once('exit', (code) => resolve(code === 0)));

// What a Flameshot user's hot key runs: `flameshot gui`, with or without the
// daemon that Flameshot keeps from login.
async function flameshotRound(home) {
  const t = await runTimer(['run', await nextPattern(), 'flameshot', 'gui'], flameshotEnv(home));
  await sleep(300);
  await xdotool('key', 'Escape');
  // The gui command ends once its overlay is closed; the daemon stays.
  await waitFor(async () => !(await running(['-f', '^flameshot gui'])), {
    timeoutMs: 15000,
    message: 'flameshot gui did not end',
  });
  await sleep(300);
  return t;
}

async function startFlameshotDaemon(home) {
  const daemon = spawn('flameshot', [], { env: flameshotEnv(home), stdio: 'ignore' });
  // Up once it holds its name on the session bus.
  await waitFor(
    () =>
      new Promise((resolve) =>
        spawn('dbus-send', [
          '--session',
          '--print-reply',
          '--dest=org.freedesktop.DBus',
          '/org/freedesktop/DBus',
          'org.freedesktop.DBus.GetNameOwner',
          'string:org.flameshot.Flameshot',
        ]).once('exit', (code) => resolve(code === 0)),
      ),
    { timeoutMs: 20000, message: 'the Flameshot daemon did not start' },
  );
  await sleep(1000);
  return daemon;
}

async function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await exited;
}

// Where the time of each capture went, from the program's own debug lines:
// milliseconds after it saw the key press.
function captureSteps(output) {
  const stamp = (line) => {
    const m = /^\[(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d\.\d{3})\]/.exec(line);
    return m ? Date.parse(`${m[1]}T${m[2]}Z`) : NaN;
  };
  const steps = [];
  let current;
  let base = NaN;  // when the timed part of the run began
  for (const line of output.split('\n')) {
    const at = stamp(line);
    if (/capture hotkey pressed/.test(line)) {
      current = { pressed: at };
      steps.push(current);
      continue;
    }
    if (!current) continue;
    const relative = /\[capture\] (monitor found|frame grabbed|png encoded.*|capture-start emitted) at ([\d.]+)ms/.exec(line);
    if (relative) {
      const ms = Number(relative[2]);
      if (relative[1] === 'monitor found') base = at - ms;
      const key = { 'monitor found': 'monitor', 'frame grabbed': 'grabbed', 'capture-start emitted': 'emitted' }[
        relative[1]
      ] ?? 'encoded';
      current[key] = base + ms - current.pressed;
    } else if (/\[capture\] webview fetching frame/.test(line)) current.fetched ??= at - current.pressed;
    else if (/\[capture\] overlay reports frame rendered/.test(line)) current.ready ??= at - current.pressed;
  }
  return steps;
}

function printSteps(output) {
  const steps = captureSteps(output).filter((s) => Number.isFinite(s.ready));
  if (!steps.length) return;
  const keys = ['monitor', 'grabbed', 'encoded', 'emitted', 'fetched', 'ready'];
  const medians = keys.map((k) => `${k} ${ms(median(steps.map((s) => s[k])))}`).join(', ');
  console.log(`    inside the program, median of ${steps.length} after the press: ${medians}`);
  const each = steps.map((s) => ['grabbed', 'encoded', 'ready'].map((k) => (s[k] ?? NaN).toFixed(0)).join('/'));
  console.log(`      each, grabbed/encoded/ready ms: ${each.join(' ')}`);
}

const fmtRatio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? `${(a / b).toFixed(2)}x` : 'n/a');
const roundsText = (list) => list.map((t) => `${t.mapped.toFixed(0)}/${t.painted.toFixed(0)}`).join(' ');

function loadNote() {
  const [one, five] = os.loadavg();
  return `load average ${one.toFixed(1)} (1 min), ${five.toFixed(1)} (5 min) on ${os.cpus().length} cores`;
}

async function main() {
  const screen = await screenSize();
  const { w, h } = screen;
  console.log(`\nThe running program at ${w}x${h} (${os.cpus().length} cores), ${rounds} rounds each`);
  console.log(`  at the start: ${loadNote()}`);

  desktop = spawn(timer, ['desktop'], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve) => desktop.stdout.once('data', resolve));

  const flameshotHome = await fs.mkdtemp(path.join(os.tmpdir(), 'qy-bench-flameshot-'));
  await fs.mkdir(path.join(flameshotHome, '.config/flameshot'), { recursive: true });
  await fs.writeFile(
    path.join(flameshotHome, '.config/flameshot/flameshot.ini'),
    '[General]\nshowHelp=false\nshowStartupLaunchMessage=false\ndisabledTrayIcon=true\nshowDesktopNotification=false\ncheckForUpdates=false\n',
  );

  const fixtures = await startFixtures();
  const colds = [];
  let q;
  let daemon;
  try {
    for (let i = 0; i < 3; ++i) {
      const launched = await coldStart();
      colds.push(launched);
      if (i < 2) await stopLaunch(launched.q);
      else q = launched.q;
    }
    for (const page of ['overlay', 'popup', 'compose-history']) await q.waitForPage(page);
    await signIn(q, fixtures.auth);
    await sleep(10000);
    const idle = await pss(q.pid);
    await largestMappings(q.pid);

    // Flameshot's daemon runs through our rounds, as it would for its user.
    daemon = await startFlameshotDaemon(flameshotHome);
    const ours = [];
    const resident = [];
    for (let i = 0; i < rounds; ++i) {
      ours.push(await quilloryRound(q, screen));
      resident.push(await flameshotRound(flameshotHome));
    }
    await stopProcess(daemon);
    daemon = undefined;
    await sleep(10000);
    const afterRounds = await pss(q.pid);
    await largestMappings(q.pid);

    const cold = [];
    for (let i = 0; i < coldRounds; ++i) cold.push(await flameshotRound(flameshotHome));
    for (let i = 0; i < extraCaptures; ++i) await quilloryRound(q, screen);
    await sleep(10000);
    const afterMore = await pss(q.pid);

    const mapped = median(ours.map((t) => t.mapped));
    const painted = median(ours.map((t) => t.painted));
    const peerMapped = median(resident.map((t) => t.mapped));
    const peerPainted = median(resident.map((t) => t.painted));
    const coldMapped = median(cold.map((t) => t.mapped));
    const coldPainted = median(cold.map((t) => t.painted));
    const setup = median(colds.map((c) => c.setup));
    const hotKeys = median(colds.map((c) => c.hotKeys));
    const afterGrowth = afterRounds.total / idle.total - 1;

    console.log(`  ${'figure'.padEnd(52)} ${'Quillory'.padStart(14)}  ${'Flameshot 12.1'.padStart(22)}  ratio`);
    row('hot key -> overlay mapped (median), daemon running', ms(mapped), ms(peerMapped), fmtRatio(mapped, peerMapped));
    row('hot key -> frozen frame painted, daemon running', ms(painted), ms(peerPainted), fmtRatio(painted, peerPainted));
    row(`hot key -> overlay mapped, Flameshot cold (${coldRounds})`, ms(mapped), ms(coldMapped), fmtRatio(mapped, coldMapped));
    row(`hot key -> frozen frame painted, Flameshot cold`, ms(painted), ms(coldPainted), fmtRatio(painted, coldPainted));
    console.log(`    rounds, mapped/painted ms: ours ${roundsText(ours)}`);
    console.log(`                              flameshot, daemon running ${roundsText(resident)}`);
    console.log(`                              flameshot cold ${roundsText(cold)}`);
    printSteps(q.proc.output);
    row('process start -> setup done (median of 3)', ms(setup), '', colds.map((c) => c.setup.toFixed(0)).join(' / '));
    row('process start -> hot keys (median of 3)', ms(hotKeys), '', colds.map((c) => c.hotKeys.toFixed(0)).join(' / '));
    row('PSS idle, all processes', mb(idle.total), '', describePss(idle));
    row(`PSS 10 s after the popup hid, ${rounds} captures`, mb(afterRounds.total), '',
      `${(afterGrowth * 100).toFixed(0)}% over idle: ${describePss(afterRounds)}`);
    row(`PSS 10 s after the popup hid, ${rounds + extraCaptures} captures`, mb(afterMore.total), '',
      `${((afterMore.total / idle.total - 1) * 100).toFixed(0)}% over idle: ${describePss(afterMore)}`);

    // The figures with their targets, in one table.
    const target = (met) => (met ? 'met' : 'NOT met');
    const line = (what, value, goal, met) =>
      console.log(`  ${what.padEnd(58)} ${value.padStart(22)}  ${goal.padEnd(22)} ${target(met)}`);
    console.log(`\n== summary at ${w}x${h}; ${loadNote()}`);
    console.log(`  ${'figure'.padEnd(58)} ${'now'.padStart(22)}  ${'target'.padEnd(22)}`);
    line(
      `hot key -> overlay mapped, median of ${rounds}, vs Flameshot daemon`,
      `${ms(mapped)} vs ${ms(peerMapped)} = ${fmtRatio(mapped, peerMapped)}`,
      '<= 0.5x',
      mapped / peerMapped <= 0.5,
    );
    line('PSS of all processes, idle after start', mb(idle.total), '<= 250 MB', idle.total <= 250 * 1024);
    line(
      `PSS 10 s after the last of ${rounds} captures`,
      `${mb(afterRounds.total)} (${afterGrowth >= 0 ? '+' : ''}${(afterGrowth * 100).toFixed(0)} %)`,
      'within 15 % of idle',
      afterGrowth <= 0.15,
    );
    line('press -> "capture-start" at 4K (capture_bench)', ms(pressToStart), '<= 60 ms', pressToStart <= 60);
    if (Number.isFinite(pressToStartAfterPause))
      console.log(`    (the first capture after a pause, nothing kept: ${ms(pressToStartAfterPause)})`);
    line('process start -> setup done', ms(setup), '<= 250 ms', setup <= 250);
  } finally {
    if (daemon) await stopProcess(daemon);
    if (q) await stopLaunch(q);
    await fixtures.stop();
    desktop.kill('SIGTERM');
    await fs.rm(flameshotHome, { recursive: true, force: true });
  }
}

await main();
