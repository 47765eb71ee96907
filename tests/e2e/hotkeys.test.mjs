// The global hot keys and focus return of the running program, driven by
// real X input (XTest through xdotool) on the tests' display, with the X test
// client (lib/xclient.mjs) playing the other programs on the desktop.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchWithHotkeys, ONBOARDED, waitFor, xdotool } from './lib/quillory.mjs';
import {
  buildClient,
  focus,
  focusedWindow,
  holdChord,
  openWindow,
  openXterm,
  ownSelection,
  readSelection,
  removeClient,
} from './lib/xclient.mjs';

const TAKEN = 'the key combination is already taken by another program';
// Long enough for the server's auto-repeat to press a held key again and again.
const HOLD_MS = 1200;
// Longer than the paste's own delay and grace: a second paste would be in by then.
const SETTLE_MS = 1000;
const SELECTED = 'ls -l /var/log  # the line selected before';
const REPLY = 'Works for me, see you at 5.';
// The terminal has long taken the reply by then, even on a loaded machine.
const GIVEN_BACK_MS = 3000;
// A terminal busy for longer than the shell waits for it to take the reply,
// counted from the focus coming back, just before the chord.
const BUSY_MS = 3000;
const slow = { timeout: 180_000 };

const startQuillory = (settings = ONBOARDED) => launchWithHotkeys({ settings });

/** Presses a chord and waits until the program has handled the press. */
async function press(q, kind, chord) {
  const before = q.presses(kind);
  await xdotool('key', chord);
  await waitFor(() => q.presses(kind) > before, { message: `the ${kind} hot key did not fire` });
  return q.presses(kind) - before;
}

/** The frozen frame of the capture in progress, once there is one. */
async function capturedFrame(q) {
  return waitFor(
    async () => {
      try {
        return await q.invoke('overlay', 'get_frame');
      } catch {
        return undefined;
      }
    },
    { message: 'no capture was taken' },
  );
}

/**
 * Waits for the capture the chord started to reach the screen (the overlay is
 * up once its page has the frame), then cancels it as the user would.
 */
async function cancelCapture(q) {
  await capturedFrame(q);
  await waitFor(() => q.windowVisible('Select region'), { message: 'the overlay did not come up' });
  await q.invoke('overlay', 'cancel_capture');
  await waitFor(async () => !(await q.windowVisible('Select region')), { message: 'the overlay stayed up' });
}

/** Reads PRIMARY again and again until stopped: [{at, text}], `at` from `since`. */
function watchPrimary(since) {
  const readings = [];
  let running = true;
  const done = (async () => {
    while (running) {
      const at = Date.now() - since;
      readings.push({ at, text: await readSelection('PRIMARY') });
      await sleep(50);
    }
  })();
  return {
    readings,
    async stop() {
      running = false;
      await done;
      return readings;
    },
  };
}

before(buildClient);
after(removeClient);

describe('global hot keys', () => {
  let q;
  before(async () => {
    q = await startQuillory();
  });
  after(() => q?.stop());

  test('the capture chord starts a capture and the compose chord a compose', async () => {
    await press(q, 'capture', 'ctrl+alt+r');
    const frame = await capturedFrame(q);
    assert.deepEqual([...frame.subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
    await cancelCapture(q);

    await press(q, 'compose', 'ctrl+alt+e');
    await waitFor(() => q.windowVisible('Quillory'), { message: 'the compose popup did not open' });
    await q.invoke('popup', 'hide_popup', {});
  });

  test('holding the chord starts one capture, not many', async () => {
    const before = q.presses('capture');
    await xdotool('keydown', 'ctrl+alt+r');
    await sleep(HOLD_MS);
    await xdotool('keyup', 'ctrl+alt+r');
    // Presses are handled in order: once the next chord is in, the held one is done.
    await press(q, 'compose', 'ctrl+alt+e');
    assert.equal(q.presses('capture') - before, 1);
    // The compose start ended the capture.
    await q.invoke('popup', 'hide_popup', {});
  });

  test('a chord another program holds is refused and the old hot key keeps working', async (t) => {
    const other = await holdChord('ctrl+alt+g');
    t.after(() => other.stop());

    await assert.rejects(q.invoke('settings', 'set_hotkey', { accelerator: 'ctrl+alt+g', kind: 'capture' }), {
      message: `failed to register "Ctrl+Alt+G": ${TAKEN}`,
    });
    assert.deepEqual(await q.invoke('settings', 'hotkey_status'), { capture: null, compose: null });
    await press(q, 'capture', 'ctrl+alt+r');
    await cancelCapture(q);

    await assert.rejects(q.invoke('settings', 'set_hotkey', { accelerator: 'alt+ctrl+r', kind: 'compose' }), {
      message: '"Alt+Ctrl+R" is already used by the capture hotkey',
    });
    await press(q, 'compose', 'ctrl+alt+e');
    await q.invoke('popup', 'hide_popup', {});
  });

  test('hotkey_status reports the hot key that could not be registered', async (t) => {
    await q.invoke('settings', 'suspend_hotkey');
    const other = await holdChord('ctrl+alt+e');
    t.after(() => other.stop());

    const failure = `failed to register "Ctrl+Alt+E": ${TAKEN}`;
    await assert.rejects(q.invoke('settings', 'resume_hotkey'), { message: failure });
    assert.deepEqual(await q.invoke('settings', 'hotkey_status'), { capture: null, compose: failure });
    await press(q, 'capture', 'ctrl+alt+r');
    await cancelCapture(q);

    await other.stop();
    assert.equal(await q.invoke('settings', 'resume_hotkey'), null);
    assert.deepEqual(await q.invoke('settings', 'hotkey_status'), { capture: null, compose: null });
    await press(q, 'compose', 'ctrl+alt+e');
    await q.invoke('popup', 'hide_popup', {});
  });
});

describe('focus return and paste', () => {
  // The application in front before the capture, and one the user went to afterwards.
  async function captureFrom(q, target, elsewhere) {
    await focus(target);
    await press(q, 'capture', 'ctrl+alt+r');
    await cancelCapture(q);
    await focus(elsewhere);
  }

  for (const { name, pasteOnCopy, typed } of [
    // Control down, then V with Control held (ControlMask is 4).
    { name: 'gets the focus back and exactly one Control+V', pasteOnCopy: undefined, typed: ['Control_L 0', 'v 4'] },
    { name: 'with "pasteOnCopy" false gets the focus back and no keys', pasteOnCopy: false, typed: [] },
  ]) {
    const pastes = typed.length ? 1 : 0;
    test(`the window in front before a capture ${name}`, async (t) => {
      const q = await startQuillory({ ...ONBOARDED, ...(pasteOnCopy === undefined ? {} : { pasteOnCopy }) });
      t.after(() => q.stop());
      const target = await openWindow('qy-target', 'QyTarget');
      const elsewhere = await openWindow('qy-elsewhere', 'QyElsewhere');
      t.after(() => Promise.all([target.stop(), elsewhere.stop()]));

      await captureFrom(q, target, elsewhere);
      const keysBefore = target.keys().length;
      assert.equal(await q.invoke('popup', 'hide_popup', { paste: true }), null);

      await waitFor(async () => (await focusedWindow()) === target.id, { message: 'the focus did not come back' });
      if (pastes) await waitFor(() => target.controlV() === pastes, { message: 'no Control+V arrived' });
      await sleep(SETTLE_MS);
      assert.deepEqual(target.keys().slice(keysBefore), typed);
      assert.deepEqual(elsewhere.keys(), []);

      // The record was used up: a second dismissal activates and pastes nothing.
      await focus(elsewhere);
      await q.invoke('popup', 'hide_popup', { paste: true });
      await sleep(SETTLE_MS);
      assert.equal(await focusedWindow(), elsewhere.id);
      assert.equal(target.controlV(), pastes);
      assert.deepEqual(elsewhere.keys(), []);
    });
  }
  test('a terminal in front gets Control+Shift+V, the chord terminals paste the clipboard with', async (t) => {
    const q = await startQuillory();
    t.after(() => q.stop());
    const terminal = await openWindow('qy-terminal', 'kitty');
    const elsewhere = await openWindow('qy-elsewhere', 'QyElsewhere');
    t.after(() => Promise.all([terminal.stop(), elsewhere.stop()]));

    await captureFrom(q, terminal, elsewhere);
    const keysBefore = terminal.keys().length;
    await q.invoke('popup', 'hide_popup', { paste: true });
    await waitFor(() => terminal.keys().length > keysBefore, { message: 'no keys arrived' });
    await sleep(SETTLE_MS);
    // ShiftMask is 1, ControlMask 4.
    assert.deepEqual(terminal.keys().slice(keysBefore), ['Control_L 0', 'Shift_L 4', 'v 5']);
  });

  /** The program, an xterm and a window to go to after the capture, all ended after the test. */
  async function withXterm(t) {
    const q = await startQuillory();
    t.after(() => q.stop());
    const xterm = await openXterm();
    t.after(() => xterm.stop());
    const elsewhere = await openWindow('qy-elsewhere', 'QyElsewhere');
    t.after(() => elsewhere.stop());
    return { q, xterm, elsewhere };
  }

  for (const { name, selectedLater } of [
    { name: 'the selection from before the capture', selectedLater: false },
    { name: 'a selection made after the capture started', selectedLater: true },
  ]) {
    test(`xterm in front receives the reply itself, and PRIMARY ${name} again`, async (t) => {
      const { q, xterm, elsewhere } = await withXterm(t);

      // The user selected a line in some program before the capture.
      const before = await ownSelection('PRIMARY', 'ls -l /var/log  # the line selected before');
      t.after(() => before.stop());
      await captureFrom(q, xterm, elsewhere);
      let selector = before;
      let selected = 'ls -l /var/log  # the line selected before';
      if (selectedLater) {
        selected = 'tail -f app.log  # selected while the capture was on';
        selector = await ownSelection('PRIMARY', selected);
        t.after(() => selector.stop());
      }

      const reply = 'Works for me, see you at 5.';
      assert.equal(await q.invoke('popup', 'clipboard:write_text', { text: reply }), null);
      await q.invoke('popup', 'hide_popup', { paste: true });
      await waitFor(async () => (await xterm.received()).length >= reply.length, { message: 'xterm received nothing' });
      await sleep(SETTLE_MS);
      assert.equal(await xterm.received(), reply);
      // The reply was lent to PRIMARY for the paste, and the selection is back.
      assert.ok(selector.lost(), 'the reply never went to PRIMARY');
      await waitFor(async () => (await readSelection('PRIMARY')) === selected).catch(() => {});
      assert.equal(await readSelection('PRIMARY'), selected, 'PRIMARY did not get the selection back');
    });
  }

  // xterm busy as the chord arrives (stopped for longer than the shell waits
  // for it to take the reply): once it gets to the chord it pastes the reply
  // or nothing, never the line the user selected before. PRIMARY stays
  // empty: nothing tells when that late paste has gone by.
  test('a busy xterm pastes the reply or nothing, never the selection from before', slow, async (t) => {
    const { q, xterm, elsewhere } = await withXterm(t);
    const before = 'rm -rf ./build  # a line the user selected earlier';
    const owner = await ownSelection('PRIMARY', before);
    t.after(() => owner.stop());
    await captureFrom(q, xterm, elsewhere);
    assert.equal(await q.invoke('popup', 'clipboard:write_text', { text: REPLY }), null);

    process.kill(xterm.pid, 'SIGSTOP');
    let stopped = true;
    const resume = () => {
      if (stopped) process.kill(xterm.pid, 'SIGCONT');
      stopped = false;
    };
    t.after(resume);
    await q.invoke('popup', 'hide_popup', { paste: true });
    await waitFor(async () => (await focusedWindow()) === xterm.id, { message: 'the focus did not come back' });
    await sleep(BUSY_MS);
    resume();
    // Long enough for xterm to catch up with its queue and ask for PRIMARY.
    await sleep(GIVEN_BACK_MS);

    const received = await xterm.received();
    assert.ok(received === REPLY || received === '', `xterm received ${JSON.stringify(received)}`);
    assert.ok(owner.lost(), 'the reply never went to PRIMARY');
    assert.equal(await readSelection('PRIMARY'), null);
  });

  // When the program holding the user's selection answers: `resume` is a
  // moment of the paste, milliseconds after xterm received the reply, or never.
  for (const { name, resume, back } of [
    { name: 'answers before the reply is lent', resume: 'before-lend', back: SELECTED },
    { name: 'answers while the reply is lent', resume: 'during-loan', back: SELECTED },
    { name: 'answers 0.3 s after the paste', resume: 300, back: SELECTED },
    { name: 'answers 1.5 s after the paste', resume: 1500, back: SELECTED },
    { name: 'answers 4 s after the paste', resume: 4000, back: SELECTED },
    { name: 'never answers', resume: null, back: null },
  ]) {
    test(`the program holding the user's selection ${name}: the reply leaves PRIMARY after the paste`, slow, async (t) => {
      const { q, xterm, elsewhere } = await withXterm(t);
      const owner = await ownSelection('PRIMARY', SELECTED);
      t.after(() => owner.stop());

      owner.pause();
      await captureFrom(q, xterm, elsewhere);
      if (resume === 'before-lend') {
        owner.resume();
        await waitFor(() => owner.served() > 0, { message: 'the shell never asked for the selection' });
      }
      assert.equal(await q.invoke('popup', 'clipboard:write_text', { text: REPLY }), null);
      await q.invoke('popup', 'hide_popup', { paste: true });
      if (resume === 'during-loan') owner.resume();

      await waitFor(async () => (await xterm.received()).length >= REPLY.length, { message: 'xterm received nothing' });
      const pastedAt = Date.now();
      const watch = watchPrimary(pastedAt);
      t.after(() => watch.stop());
      if (typeof resume === 'number') {
        await sleep(resume - (Date.now() - pastedAt));
        owner.resume();
      }
      if (back === null) await sleep(GIVEN_BACK_MS + 2000);
      await waitFor(async () => (await readSelection('PRIMARY')) === back, { timeoutMs: 20_000 }).catch(() => {});
      // Watched well past the time the reply must have left by.
      await sleep(GIVEN_BACK_MS + 1000 - (Date.now() - pastedAt));
      const readings = await watch.stop();

      assert.equal(await xterm.received(), REPLY);
      // A stopped program cannot tell; the paste into xterm shows it as well.
      if (resume !== null) assert.ok(owner.lost(), 'the reply never went to PRIMARY');
      const shown = readings.map(({ at, text }) => `${at} ms: ${JSON.stringify(text)}`).join('\n');
      const firstOther = readings.findIndex(({ text }) => text !== REPLY);
      assert.ok(firstOther >= 0, `PRIMARY kept the reply:\n${shown}`);
      assert.ok(
        readings.slice(firstOther).every(({ text }) => text !== REPLY),
        `the reply came back to PRIMARY:\n${shown}`,
      );
      assert.ok(
        readings.every(({ at, text }) => at < GIVEN_BACK_MS || text !== REPLY),
        `PRIMARY still held the reply ${GIVEN_BACK_MS} ms after the paste:\n${shown}`,
      );
      assert.equal(await readSelection('PRIMARY'), back, `PRIMARY did not end as expected:\n${shown}`);
    });
  }
});
