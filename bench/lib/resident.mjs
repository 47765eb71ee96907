// What the 4K benches share about the resident program: its figures'
// formats, a fresh launch with onboarding done, a capture round as a user
// makes it, and the memory of all its processes read from /proc.
import fs from 'node:fs/promises';
import { setTimeout as sleep } from 'node:timers/promises';

import { ONBOARDED, launch, makeDirs, pointerDrag, removeDirs, seedSettings, waitFor, xdotool } from '../../tests/e2e/lib/quillory.mjs';

/** The middle of the finite values, NaN when there are none. */
export const median = (values) => {
  const sorted = values.filter(Number.isFinite).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};
export const mb = (kb) => `${(kb / 1024).toFixed(0)} MB`;
export const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(0)} ms` : 'n/a');
/** A process's name without WebKit's prefix and "Process" suffix. */
export const shortName = (name) => name.replace(/^WebKit/, '').replace(/Proces?s?$/, '');

export async function screenSize() {
  const [w, h] = (await xdotool('getdisplaygeometry')).split(/\s+/).map(Number);
  return { w, h };
}

/**
 * A launch in fresh directories as a user who finished onboarding.
 * `before(dirs)` runs just before the process starts, `started` is when it did.
 */
export async function freshLaunch({ env = {}, before } = {}) {
  const dirs = await makeDirs();
  await seedSettings(dirs, ONBOARDED);
  const started = performance.now();
  const watched = before?.(dirs);
  const q = await launch({ dirs, env });
  q.dirs = dirs;
  return { q, started, watched };
}

/** Stops a launch and removes the directories freshLaunch made for it. */
export async function stopLaunch(q) {
  await q.stop();
  if (q.dirs) await removeDirs(q.dirs);
}

/**
 * One capture as a user makes it: the hot key (`press`, by default through
 * xdotool), a drag over the frozen frame, the replies read, the popup hidden.
 * Returns what `press` returned.
 */
export async function captureRound(q, screen, { press = () => xdotool('key', 'ctrl+alt+r'), what = 'capture' } = {}) {
  await xdotool('mousemove', String(screen.w / 2), String(screen.h / 2));
  const pressed = await press();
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
    // A round that went wrong still counts its press; the next starts clean.
    console.log(`    (a ${what} failed: ${error.message})`);
    await q.invoke('overlay', 'cancel_capture', {}).catch(() => {});
  }
  await q.invoke('popup', 'hide_popup', { paste: false });
  await waitFor(async () => !(await q.windowVisible('Quillory')), { timeoutMs: 15000, message: 'popup not hidden' });
  await sleep(300);
  return pressed;
}

/** The processes of a process group (the program and its helpers): [{ pid, name }]. */
export async function processGroup(pgid) {
  const found = [];
  for (const entry of await fs.readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await fs.readFile(`/proc/${entry}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]) !== pgid) continue;
      found.push({ pid: Number(entry), name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {
      // Gone meanwhile.
    }
  }
  return found;
}

/**
 * PSS in kB of every process in the program's process group: the total, by
 * process name, a pid for each name, and what no other process shares
 * (private, unmoved by how many others map the same libraries).
 */
export async function pss(pgid) {
  const byName = {};
  const pids = {};
  let total = 0;
  let privateKb = 0;
  for (const { pid, name } of await processGroup(pgid)) {
    try {
      const rollup = await fs.readFile(`/proc/${pid}/smaps_rollup`, 'utf8');
      const field = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(rollup)?.[1] ?? 0);
      const kb = field('Pss');
      byName[name] = (byName[name] ?? 0) + kb;
      pids[name] = pid;
      total += kb;
      privateKb += field('Private_Clean') + field('Private_Dirty');
    } catch {
      // Gone meanwhile.
    }
  }
  return { total, byName, pids, privateKb };
}

/** PSS in kB by process, "Web 120 MB, Network 20 MB, ...". */
export const describePss = ({ byName }) =>
  Object.entries(byName)
    .map(([name, kb]) => `${shortName(name)} ${mb(kb)}`)
    .join(', ');

/** A process's mappings as /proc has them: [{ name, size, pss }] in kB, in address order. */
export async function mappings(pid) {
  const found = [];
  let current;
  for (const line of (await fs.readFile(`/proc/${pid}/smaps`, 'utf8')).split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      current = { name: head[3] || '[anon]', size: (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1024, pss: 0 };
      found.push(current);
    } else if (current) {
      const kb = /^Pss:\s+(\d+)/.exec(line);
      if (kb) current.pss = Number(kb[1]);
    }
  }
  return found;
}
