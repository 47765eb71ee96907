// How much the resident program holds and how soon it is ready, at the
// display's size: cold start to the end of setup and to the hot keys, the PSS
// of all its processes idle after start and 10 s after the last of a series of
// captures, and the overlay window's size while it waits hidden. Medians over
// several launches, since the machine may be shared. Prints figures; asserts
// nothing. Run by bench/memory-4k.sh inside a test desktop (scripts/session).
//
//   QY_MEMORY_DETAIL=1  also print where each process's PSS lies (by mapping)
import { execFile } from 'node:child_process';
import os from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';

import { signIn, startFixtures } from '../tests/e2e/lib/fixtures.mjs';
import { ONBOARDED, countOutput, launch, waitFor, xdotool } from '../tests/e2e/lib/quillory.mjs';
import { describePss as describe, mb, median, ms, shortName } from './lib/resident.mjs';
import { captureRound, freshLaunch, mappings, pss, screenSize, stopLaunch } from './lib/resident.mjs';

const launches = Number(process.argv[2] ?? 3);
const captures = Number(process.argv[3] ?? 8);
const starts = Number(process.argv[4] ?? 7);
const detail = Boolean(process.env.QY_MEMORY_DETAIL);
const PAGES = ['overlay', 'popup', 'compose-history', 'settings', 'onboarding', 'history', 'feedback', 'report-issue'];

const row = (what, value, note = '') => console.log(`  ${what.padEnd(50)} ${String(value).padStart(10)}  ${note}`);
const base = (name) => name.split('/').pop() || name;

async function printDetail(label, measured) {
  console.log(`    where the PSS lies, ${label}:`);
  for (const [name, pid] of Object.entries(measured.pids)) {
    const found = await mappings(pid).catch(() => []);
    const byName = {};
    for (const m of found) {
      const key = m.name.startsWith('/memfd:') ? '/memfd:' : m.name;
      byName[key] = (byName[key] ?? 0) + m.pss;
    }
    const top = Object.entries(byName)
      .sort((a, b) => b[1] - a[1])
      .slice(0, 8)
      .map(([m, kb]) => `${base(m)} ${mb(kb)}`);
    console.log(`      ${shortName(name)}: ${top.join(', ')}`);
    const largest = found
      .sort((a, b) => b.pss - a.pss)
      .slice(0, 6)
      .map((m) => `${base(m.name.startsWith('/memfd:') ? '/memfd:' : m.name)} ${mb(m.pss)} of ${mb(m.size)}`);
    console.log(`        largest single mappings: ${largest.join(', ')}`);
  }
}

/** The overlay's X window size as the server has it, "WxH", hidden or not. */
async function overlaySize(pid) {
  const ids = await xdotool('search', '--all', '--pid', String(pid), '--name', '^Select region$').catch(() => '');
  const sizes = [];
  for (const id of ids.split('\n').filter(Boolean)) {
    const info = await new Promise((resolve) =>
      execFile('xwininfo', ['-id', id], (error, stdout) => resolve(error ? '' : stdout)),
    );
    const w = /Width: (\d+)/.exec(info)?.[1];
    const h = /Height: (\d+)/.exec(info)?.[1];
    if (w && h) sizes.push(`${w}x${h}`);
  }
  return sizes.join(' ') || 'n/a';
}

async function coldStart() {
  const { q, started } = await freshLaunch({ env: { QY_DEBUG: '1' } });
  let setupAt = NaN;
  let hotkeysAt = NaN;
  await waitFor(
    () => {
      const now = performance.now() - started;
      if (!Number.isFinite(setupAt) && countOutput(q, /\[startup\] setup done/) >= 1) setupAt = now;
      if (!Number.isFinite(hotkeysAt) && countOutput(q, /grabbed key/) >= 2) hotkeysAt = now;
      return Number.isFinite(setupAt) && Number.isFinite(hotkeysAt);
    },
    { timeoutMs: 30000, intervalMs: 2, message: 'setup or hot keys never done' },
  );
  await stopLaunch(q);
  return { setupAt, hotkeysAt };
}

async function residentRun(fixtures, screen) {
  const q = await launch({ settings: ONBOARDED, env: { QY_DEBUG: '1' } });
  try {
    await waitFor(() => countOutput(q, /grabbed key/) >= 2, { timeoutMs: 30000, message: 'no hot keys' });
    for (const page of PAGES) await q.waitForPage(page);
    await signIn(q, fixtures.auth);
    await sleep(10000);
    const idle = await pss(q.pid);
    if (detail) await printDetail('idle', idle);
    for (let i = 0; i < captures; ++i) await captureRound(q, screen);
    await sleep(10000);
    const after = await pss(q.pid);
    if (detail) await printDetail(`after ${captures} captures`, after);
    const overlay = `window ${await overlaySize(q.pid)}, page ${await q.evalIn('overlay', 'innerWidth + "x" + innerHeight')}`;
    console.log(
      `    launch: idle ${mb(idle.total)} (${describe(idle)}); after ${mb(after.total)} (${describe(after)}); hidden overlay ${overlay}`,
    );
    return { idle, after, overlay };
  } finally {
    await q.stop();
  }
}

async function main() {
  const screen = await screenSize();
  const { w, h } = screen;
  console.log(`\nThe resident program at ${w}x${h} (${os.cpus().length} cores, load ${os.loadavg()[0].toFixed(1)})`);

  const colds = [];
  for (let i = 0; i < starts; ++i) colds.push(await coldStart());
  const setup = colds.map((c) => c.setupAt);
  const hotkeys = colds.map((c) => c.hotkeysAt);
  row(`process start -> setup done (median of ${starts})`, ms(median(setup)), setup.map((v) => v.toFixed(0)).join(' '));
  row(`process start -> hot keys (median of ${starts})`, ms(median(hotkeys)), hotkeys.map((v) => v.toFixed(0)).join(' '));

  const fixtures = await startFixtures();
  try {
    const runs = [];
    for (let i = 0; i < launches; ++i) runs.push(await residentRun(fixtures, screen));
    const idle = median(runs.map((r) => r.idle.total));
    const after = median(runs.map((r) => r.after.total));
    const growth = median(runs.map((r) => (r.after.total / r.idle.total - 1) * 100));
    row(`PSS idle after start (median of ${launches})`, mb(idle), runs.map((r) => mb(r.idle.total)).join(' / '));
    row(
      `PSS 10 s after the last of ${captures} captures`,
      mb(after),
      `${growth.toFixed(0)} % over idle; ${runs.map((r) => mb(r.after.total)).join(' / ')}`,
    );
    row('hidden overlay window after the captures', runs.map((r) => r.overlay).join(' / '));
  } finally {
    await fixtures.stop();
  }
}

await main();
