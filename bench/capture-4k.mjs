// The capture road of the running program at the display's size, next to
// Flameshot on the same display: hot key to overlay mapped and to the frozen
// frame painted (rounds as a user makes them, alternating with `flameshot
// gui`), cold start to the hot keys, and the memory of all the program's
// processes idle and after the captures. Prints figures; asserts nothing.
// Run by bench/capture-4k.sh inside a test desktop (scripts/session).
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { signIn, startFixtures } from '../tests/e2e/lib/fixtures.mjs';
import { ONBOARDED, countOutput, launch, pointerDrag, waitFor, xdotool } from '../tests/e2e/lib/quillory.mjs';

const rounds = Number(process.argv[2] ?? 8);
const extraCaptures = Number(process.argv[3] ?? 8);
const timer = process.env.QY_OVERLAY_TIMER;

const median = (values) => {
  const sorted = values.filter((v) => Number.isFinite(v) && v >= 0).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};
const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(0)} ms` : 'n/a');
const mb = (kb) => `${(kb / 1024).toFixed(0)} MB`;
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

/** PSS in kB of every process in the program's process group, by name. */
async function pss(pgid) {
  const byName = {};
  let total = 0;
  for (const entry of await fs.readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await fs.readFile(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) !== pgid) continue;
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const rollup = await fs.readFile(`/proc/${entry}/smaps_rollup`, 'utf8');
      const kb = Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      byName[name] = (byName[name] ?? 0) + kb;
      total += kb;
    } catch {
      // Gone meanwhile.
    }
  }
  return { total, byName };
}
const describePss = ({ byName }) =>
  Object.entries(byName)
    .map(([name, kb]) => `${name.replace(/^WebKit/, '').replace(/Proces?s?$/, '')} ${mb(kb)}`)
    .join(', ');

async function coldStart() {
  const started = performance.now();
  const q = await launch({ settings: ONBOARDED, env: { QY_DEBUG: '1' } });
  await waitFor(() => countOutput(q, /grabbed key/) >= 2, { timeoutMs: 20000, intervalMs: 5, message: 'no hot keys' });
  const elapsed = performance.now() - started;
  return { q, elapsed };
}

async function quilloryRound(q, screen) {
  await xdotool('mousemove', String(screen.w / 2), String(screen.h / 2));
  const t = await runTimer(['key', await nextPattern(), 'ctrl+alt+r']);
  try {
    await waitFor(() => q.windowVisible('Select region'), { timeoutMs: 15000, message: 'overlay not up' });
    // A user's drag starts once the frame is there to drag on.
    await waitFor(
      async () => (await q.evalIn('overlay', 'document.querySelector("[data-phase]")?.dataset.phase')) === 'settled',
      { timeoutMs: 15000, intervalMs: 20, message: 'overlay never ready for a drag' },
    );
    await pointerDrag([screen.w * 0.3, screen.h * 0.3], [screen.w * 0.6, screen.h * 0.55]);
    await waitFor(() => q.windowVisible('Quillory'), { timeoutMs: 15000, message: 'popup not shown' });
    // Let the replies stream in as they would for a user reading them.
    await sleep(1500);
  } catch (error) {
    // A round that went wrong still counts its overlay; the next starts clean.
    console.log(`    (a round failed: ${error.message})`);
    await q.invoke('overlay', 'cancel_capture', {}).catch(() => {});
  }
  await q.invoke('popup', 'hide_popup', { paste: false });
  await waitFor(async () => !(await q.windowVisible('Quillory')), { timeoutMs: 15000, message: 'popup not hidden' });
  await sleep(300);
  return t;
}

async function flameshotRound(home) {
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  const t = await runTimer(['run', await nextPattern(), 'flameshot', 'gui'], env);
  await sleep(300);
  await xdotool('key', 'Escape');
  // The gui command ends once its overlay is closed.
  const running = () =>
    new Promise((resolve) => spawn('pgrep', ['-x', 'flameshot']).once('exit', (code) => resolve(code === 0)));
  await waitFor(async () => !(await running()), { timeoutMs: 15000, message: 'flameshot did not end' });
  await sleep(300);
  return t;
}

async function main() {
  const [w, h] = (await xdotool('getdisplaygeometry')).split(/\s+/).map(Number);
  const screen = { w, h };
  console.log(`\nThe running program at ${w}x${h} (${os.cpus().length} cores), ${rounds} rounds each`);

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
  try {
    for (let i = 0; i < 3; ++i) {
      const launched = await coldStart();
      colds.push(launched.elapsed);
      if (i < 2) await launched.q.stop();
      else q = launched.q;
    }
    for (const page of ['overlay', 'popup', 'compose-history']) await q.waitForPage(page);
    await signIn(q, fixtures.auth);
    await sleep(10000);
    const idle = await pss(q.pid);

    const ours = [];
    const theirs = [];
    for (let i = 0; i < rounds; ++i) {
      ours.push(await quilloryRound(q, screen));
      theirs.push(await flameshotRound(flameshotHome));
    }
    await sleep(10000);
    const afterRounds = await pss(q.pid);
    for (let i = 0; i < extraCaptures; ++i) await quilloryRound(q, screen);
    await sleep(10000);
    const afterMore = await pss(q.pid);

    const mapped = median(ours.map((t) => t.mapped));
    const painted = median(ours.map((t) => t.painted));
    const peerMapped = median(theirs.map((t) => t.mapped));
    const peerPainted = median(theirs.map((t) => t.painted));
    console.log(`  ${'figure'.padEnd(52)} ${'Quillory'.padStart(14)}  ${'Flameshot 12.1'.padStart(22)}  ratio`);
    row('hot key -> overlay mapped (median)', ms(mapped), ms(peerMapped), `${(mapped / peerMapped).toFixed(2)}x`);
    row('hot key -> frozen frame painted (median)', ms(painted), ms(peerPainted), `${(painted / peerPainted).toFixed(2)}x`);
    console.log(`    rounds, mapped/painted ms: ours ${ours.map((t) => `${t.mapped.toFixed(0)}/${t.painted.toFixed(0)}`).join(' ')}`);
    console.log(`                              flameshot ${theirs.map((t) => `${t.mapped.toFixed(0)}/${t.painted.toFixed(0)}`).join(' ')}`);
    row('cold start: process start -> hot keys (median of 3)', ms(median(colds)), '', colds.map((c) => c.toFixed(0)).join(' / '));
    row('PSS idle, all processes', mb(idle.total), '', describePss(idle));
    row(`PSS 10 s after the popup hid, ${rounds} captures`, mb(afterRounds.total), '',
      `${((afterRounds.total / idle.total - 1) * 100).toFixed(0)}% over idle: ${describePss(afterRounds)}`);
    row(`PSS 10 s after the popup hid, ${rounds + extraCaptures} captures`, mb(afterMore.total), '',
      `${((afterMore.total / idle.total - 1) * 100).toFixed(0)}% over idle: ${describePss(afterMore)}`);
  } finally {
    await q?.stop();
    await fixtures.stop();
    desktop.kill('SIGTERM');
    await fs.rm(flameshotHome, { recursive: true, force: true });
  }
}

await main();
