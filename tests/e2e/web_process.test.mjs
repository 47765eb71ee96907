// The one web process that every window shares, ended under the program (a
// crash, an out-of-memory kill): the end is logged, every page loads again,
// and the capture hot key works as before, also when the process went while
// the overlay waited for a selection.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  CODE_WINDOWS,
  CONFIGURED_WINDOWS,
  launchWithHotkeys,
  pointerDrag,
  waitFor,
  webProcesses,
  xdotool,
} from './lib/quillory.mjs';

const slow = { timeout: 180_000 };
const ALL_WINDOWS = [...CONFIGURED_WINDOWS, ...CODE_WINDOWS].map((w) => w.label);
// Long enough for a loaded machine to load eight pages again, short next to
// the forever of a program that never recovers.
const RECOVERY_MS = 20_000;

/** Kills the shared web process as the out-of-memory killer would; resolves once it is gone. */
async function killWebProcess(q) {
  const [pid, ...others] = await webProcesses(q.pid);
  assert.ok(pid, 'no web process found');
  assert.deepEqual(others, [], 'the windows do not share one web process');
  process.kill(pid, 'SIGKILL');
  await waitFor(async () => !(await webProcesses(q.pid)).includes(pid), { message: 'the web process did not end' });
  // The few seconds in which a user notices that something went wrong.
  await sleep(1000);
}

const frameShown =
  '(() => { const i = document.querySelector("img"); return !!i && i.complete && i.naturalWidth > 0 })()';

test('after the web process is killed a capture opens the overlay and the popup shows its page', slow, async (t) => {
  const q = await launchWithHotkeys({ pages: ALL_WINDOWS });
  t.after(() => q.stop());

  await killWebProcess(q);
  await xdotool('mousemove', '640', '400');
  await xdotool('key', 'ctrl+alt+r');
  await waitFor(() => q.windowVisible('Select region'), { timeoutMs: RECOVERY_MS, message: 'the overlay did not come up' });
  await waitFor(() => q.evalIn('overlay', frameShown), { message: 'the overlay shows no frame' });
  await pointerDrag([100, 120], [420, 320]);
  await waitFor(() => q.windowVisible('Quillory'), { message: 'the popup was not revealed' });
  await waitFor(
    async () =>
      (await q.evalIn('popup', '[...document.querySelectorAll("[data-slot=captured-context] img")].map((i) => i.alt)'))
        ?.length === 1,
    { message: 'the popup does not show the captured region' },
  );

  // Every other page is back too, still in one web process.
  for (const label of ALL_WINDOWS) await q.waitForPage(label, { timeoutMs: RECOVERY_MS });
  assert.equal((await webProcesses(q.pid)).length, 1);
  const ends = (await q.logText()).match(/\[error\] \[quillory_desktop_lib::window\] the web process crashed; loading every page again/g);
  assert.equal(ends?.length, 1, 'the end of the web process is logged once');
});

test('a web process killed while the overlay waits for a selection does not hold up the next capture', slow, async (t) => {
  const q = await launchWithHotkeys({ pages: ['overlay', 'popup'] });
  t.after(() => q.stop());

  await xdotool('mousemove', '640', '400');
  await xdotool('key', 'ctrl+alt+r');
  await waitFor(() => q.windowVisible('Select region'), { message: 'the overlay did not come up' });
  await killWebProcess(q);
  // The overlay's page is gone: the overlay must not stay over the screen.
  await waitFor(async () => !(await q.windowVisible('Select region')), {
    timeoutMs: RECOVERY_MS,
    message: 'the overlay stayed up without its page',
  });

  await q.waitForPage('overlay', { timeoutMs: RECOVERY_MS });
  const pressed = q.presses('capture');
  await xdotool('key', 'ctrl+alt+r');
  await waitFor(() => q.presses('capture') > pressed, { message: 'the hot key press was not seen' });
  await waitFor(() => q.windowVisible('Select region'), { timeoutMs: RECOVERY_MS, message: 'the next capture did not come up' });
  await waitFor(() => q.evalIn('overlay', frameShown), { message: 'the overlay shows no frame' });
  await q.invoke('overlay', 'cancel_capture');
});

/** Resolves with a web process of the program that is not one of `gone`. */
function newWebProcess(q, gone) {
  return waitFor(async () => (await webProcesses(q.pid)).find((pid) => !gone.includes(pid)), {
    timeoutMs: RECOVERY_MS,
    message: 'no new web process was started',
  });
}

/** Kills one web process and resolves once it is gone. */
async function kill(q, pid) {
  process.kill(pid, 'SIGKILL');
  await waitFor(async () => !(await webProcesses(q.pid)).includes(pid), { message: 'the web process did not end' });
}

/** A press of the capture hot key starts a capture whose overlay shows its frame; the capture is then called off. */
async function captureWorks(q) {
  const pressed = q.presses('capture');
  await xdotool('key', 'ctrl+alt+r');
  await waitFor(() => q.presses('capture') > pressed, { message: 'the hot key press was not seen' });
  await waitFor(() => q.windowVisible('Select region'), { timeoutMs: RECOVERY_MS, message: 'the capture did not come up' });
  await waitFor(() => q.evalIn('overlay', frameShown), { timeoutMs: RECOVERY_MS, message: 'the overlay shows no frame' });
  await q.invoke('overlay', 'cancel_capture');
  await waitFor(async () => !(await q.windowVisible('Select region')), { message: 'the capture did not go away' });
}

for (const c of [
  { how: 'its web process ends', lose: async (q) => kill(q, (await webProcesses(q.pid))[0]) },
  { how: 'it loads again', lose: (q) => q.evalIn('settings', 'setTimeout(() => location.reload(), 0), true') },
]) {
  test(`hot keys that Settings switched off while recording come back when ${c.how}`, slow, async (t) => {
    const q = await launchWithHotkeys({ pages: ['settings', 'overlay'] });
    t.after(() => q.stop());

    await xdotool('mousemove', '640', '400');
    // What the shortcut recorder asks when it starts recording.
    await q.invoke('settings', 'suspend_hotkey');
    await q.evalIn('settings', '(window.__recordingPage = true)');
    await c.lose(q);
    // The page that would have resumed them is gone; a new one has loaded.
    await waitFor(async () => (await q.evalIn('settings', "document.readyState === 'complete' && !window.__recordingPage")) === true, {
      timeoutMs: RECOVERY_MS,
      message: 'the Settings page did not load again',
    });
    await q.waitForPage('overlay', { timeoutMs: RECOVERY_MS });
    await captureWorks(q);
    assert.deepEqual(await q.invoke('settings', 'hotkey_status'), { capture: null, compose: null });
    assert.match(await q.logText(), /the settings page was lost while the hot keys were off; resuming them/);
  });
}

test('a web process that keeps dying is not started again until a hot key asks, and Quit still works', slow, async (t) => {
  const q = await launchWithHotkeys({ pages: ['overlay', 'popup'] });
  t.after(() => q.stop());
  const reloadLine = /the web process crashed; loading every page again/g;
  const stopLine = /the web process crashed \d+ times within a minute; its pages stay unloaded until the next hot key or tray action/g;

  // Three ends in a row, each of the process started after the last, once it
  // has loaded the pages (as a process that dies at every load). A process
  // killed before it has told WebKit its pid takes the whole program with it
  // (WebKit's own abort), so the test never kills one that early.
  const killed = [];
  for (let i = 0; i < 3; i++) {
    const pid = await newWebProcess(q, killed);
    await q.waitForPage('overlay', { timeoutMs: RECOVERY_MS });
    killed.push(pid);
    await kill(q, pid);
  }
  await waitFor(async () => (await q.logText()).match(stopLine)?.length === 1, { message: 'the stop was not logged' });
  // The program keeps running with its pages unloaded: no new web process,
  // and its own loop still answers (the tray's Quit ends that same loop).
  await sleep(3000);
  assert.deepEqual(await webProcesses(q.pid), [], 'a web process was started again');
  assert.deepEqual(await q.invoke('popup', 'hotkey_status'), { capture: null, compose: null });
  assert.equal((await q.logText()).match(reloadLine)?.length, 2);

  // The next hot key loads every page once more, and its capture works.
  await xdotool('mousemove', '640', '400');
  const pressed = q.presses('capture');
  await xdotool('key', 'ctrl+alt+r');
  await waitFor(() => q.presses('capture') > pressed, { message: 'the hot key press was not seen' });
  for (const label of ALL_WINDOWS) await q.waitForPage(label, { timeoutMs: RECOVERY_MS });
  await waitFor(() => q.windowVisible('Select region'), { timeoutMs: RECOVERY_MS, message: 'the capture did not come up' });
  await waitFor(() => q.evalIn('overlay', frameShown), { timeoutMs: RECOVERY_MS, message: 'the overlay shows no frame' });
  await q.invoke('overlay', 'cancel_capture');
  assert.equal((await q.logText()).match(/loading every page again for the user's request/g)?.length, 1);

  // Only once: dying again at once stops again, with one more line and no reload.
  const [pid] = await webProcesses(q.pid);
  await kill(q, pid);
  await waitFor(async () => (await q.logText()).match(stopLine)?.length === 2, { message: 'the second stop was not logged' });
  await sleep(3000);
  assert.deepEqual(await webProcesses(q.pid), [], 'a web process was started again');
  assert.equal((await q.logText()).match(reloadLine)?.length, 2);

  const { code } = await q.stop();
  assert.equal(code, 0, 'the program did not end as Quit ends it');
});
