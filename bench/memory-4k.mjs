// How much the resident program holds and how soon it is ready, at the
// display's size: cold start to the end of setup and to the hot keys, the PSS
// of all its processes idle after start and 10 s after the last of a series of
// captures, and the overlay window's size while it waits hidden. Medians over
// several launches, since the machine may be shared. Prints figures; asserts
// nothing. Run by bench/memory-4k.sh inside a test desktop (scripts/session).
//
//   QY_MEMORY_DETAIL=1  also print where each process's PSS lies (by mapping)
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';

import { signIn, startFixtures } from '../tests/e2e/lib/fixtures.mjs';
import {
  ONBOARDED,
  countOutput,
  launch,
  makeDirs,
  pointerDrag,
  removeDirs,
  seedSettings,
  waitFor,
  xdotool,
} from '../tests/e2e/lib/quillory.mjs';

const launches = Number(process.argv[2] ?? 3);
const captures = Number(process.argv[3] ?? 8);
const starts = Number(process.argv[4] ?? 7);
const detail = Boolean(process.env.QY_MEMORY_DETAIL);
const PAGES = ['overlay', 'popup', 'compose-history', 'settings', 'onboarding', 'history', 'feedback', 'report-issue'];

const median = (values) => {
  const sorted = values.filter(Number.isFinite).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};
const mb = (kb) => `${(kb / 1024).toFixed(0)} MB`;
const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(0)} ms` : 'n/a');
const row = (what, value, note = '') => console.log(`  ${what.padEnd(50)} ${String(value).padStart(10)}  ${note}`);
const shortName = (name) => name.replace(/^WebKit/, '').replace(/Proces?s?$/, '');

/** PSS in kB of a process's mappings, by name, and its largest single mappings. */
async function mappings(pid) {
  const byName = {};
  const single = [];
  let name = '';
  let size = 0;
  const text = await fs.readFile(`/proc/${pid}/smaps`, 'utf8');
  for (const line of text.split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      name = head[3] || '[anon]';
      if (name.startsWith('/memfd:')) name = '/memfd:';
      size = (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1024;
      continue;
    }
    const pss = /^Pss:\s+(\d+)/.exec(line);
    if (pss) {
      byName[name] = (byName[name] ?? 0) + Number(pss[1]);
      single.push({ name, size, pss: Number(pss[1]) });
    }
  }
  return { byName, single: single.sort((a, b) => b.pss - a.pss).slice(0, 6) };
}

/** PSS in kB of every process in the program's process group, by process name. */
async function pss(pgid) {
  const byName = {};
  const pids = {};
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
      pids[name] = Number(entry);
      total += kb;
    } catch {
      // Gone meanwhile.
    }
  }
  return { total, byName, pids };
}
const describe = ({ byName }) =>
  Object.entries(byName)
    .map(([name, kb]) => `${shortName(name)} ${mb(kb)}`)
    .join(', ');

async function printDetail(label, measured) {
  console.log(`    where the PSS lies, ${label}:`);
  for (const [name, pid] of Object.entries(measured.pids)) {
    const found = await mappings(pid).catch(() => ({ byName: {}, single: [] }));
    const top = Object.entries(found.byName)
      .sort((a, b) => b[1] - a[1])
      .slice(0, 8)
      .map(([m, kb]) => `${m.split('/').pop() || m} ${mb(kb)}`);
    console.log(`      ${shortName(name)}: ${top.join(', ')}`);
    const largest = found.single.map((m) => `${m.name.split('/').pop() || m.name} ${mb(m.pss)} of ${mb(m.size)}`);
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
  const dirs = await makeDirs();
  await seedSettings(dirs, ONBOARDED);
  const started = performance.now();
  const q = await launch({ dirs, env: { QY_DEBUG: '1' } });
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
  await q.stop();
  await removeDirs(dirs);
  return { setupAt, hotkeysAt };
}

async function capture(q, screen) {
  await xdotool('mousemove', String(screen.w / 2), String(screen.h / 2));
  await xdotool('key', 'ctrl+alt+r');
  try {
    await waitFor(
      async () => (await q.evalIn('overlay', 'document.querySelector("[data-phase]")?.dataset.phase')) === 'settled',
      { timeoutMs: 15000, intervalMs: 20, message: 'overlay never ready for a drag' },
    );
    await pointerDrag([screen.w * 0.3, screen.h * 0.3], [screen.w * 0.6, screen.h * 0.55]);
    await waitFor(() => q.windowVisible('Quillory'), { timeoutMs: 15000, message: 'popup not shown' });
    // Let the replies stream in as they would for a user reading them.
    await sleep(1500);
  } catch (error) {
    console.log(`    (a capture failed: ${error.message})`);
    await q.invoke('overlay', 'cancel_capture', {}).catch(() => {});
  }
  await q.invoke('popup', 'hide_popup', { paste: false });
  await waitFor(async () => !(await q.windowVisible('Quillory')), { timeoutMs: 15000, message: 'popup not hidden' });
  await sleep(300);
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
    for (let i = 0; i < captures; ++i) await capture(q, screen);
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
  const [w, h] = (await xdotool('getdisplaygeometry')).split(/\s+/).map(Number);
  const screen = { w, h };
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
