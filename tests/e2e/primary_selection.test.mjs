// PRIMARY around a paste into a real xterm (Shift+Insert pastes PRIMARY
// there), whatever the program holding the user's selection does: the reply
// is lent to PRIMARY for the paste and never stays there afterwards. The X
// test client (lib/xclient.mjs) holds the user's selection and is stopped as
// a busy or suspended program would be, then resumed at a chosen moment.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchWithHotkeys, waitFor, xdotool } from './lib/quillory.mjs';
import {
  buildClient,
  focus,
  openWindow,
  openXterm,
  ownSelection,
  readSelection,
  removeClient,
} from './lib/xclient.mjs';

const SELECTED = 'ls -l /var/log  # the line selected before';
const REPLY = 'Works for me, see you at 5.';
// The terminal has long taken the reply by then, even on a loaded machine.
const GIVEN_BACK_MS = 3000;
const slow = { timeout: 180_000 };

before(buildClient);
after(removeClient);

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

/** Focuses `target`, takes a capture and cancels it, then focuses `elsewhere`. */
async function captureFrom(q, target, elsewhere) {
  await focus(target);
  const presses = q.presses('capture');
  await xdotool('key', 'ctrl+alt+r');
  await waitFor(() => q.presses('capture') > presses, { message: 'the capture hot key did not fire' });
  await waitFor(() => q.windowVisible('Select region'), { message: 'the overlay did not come up' });
  await q.invoke('overlay', 'cancel_capture');
  await waitFor(async () => !(await q.windowVisible('Select region')), { message: 'the overlay stayed up' });
  await focus(elsewhere);
}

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
    const q = await launchWithHotkeys();
    t.after(() => q.stop());
    const xterm = await openXterm();
    t.after(() => xterm.stop());
    const elsewhere = await openWindow('qy-elsewhere', 'QyElsewhere');
    t.after(() => elsewhere.stop());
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
