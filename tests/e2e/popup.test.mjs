// The main road in the real program against the local service and sign-in
// stand-ins: the capture hot key, a drag over the frozen screen, the popup
// beside the selection with the captured region and skeleton slots while the
// request is out, replies streaming into cards, and a click on one that
// returns the focus to the application in front and pastes the reply there.
// Keys typed right after the drag, before the popup is up, go to its composer.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { defaultEvents } from '../fixtures/service/server.mjs';
import { signIn, startFixtures } from './lib/fixtures.mjs';
import { clickElement } from './lib/pages.mjs';
import { countOutput, launchWithHotkeys, pointerDrag, readStoreFile, waitFor, xdotool } from './lib/quillory.mjs';
import { buildClient, focus, focusedWindow, openWindow, removeClient } from './lib/xclient.mjs';

const slow = { timeout: 180_000 };

let fixtures;
before(async () => {
  await buildClient();
  fixtures = await startFixtures();
});
after(async () => {
  await fixtures?.stop();
  await removeClient();
});

const startQuillory = () => launchWithHotkeys({ pages: ['overlay', 'popup', 'compose-history'] });

const text = (q, selector) =>
  q.evalIn('popup', `[...document.querySelectorAll(${JSON.stringify(selector)})].map((e) => e.textContent)`);

/** The capture hot key, and a drag from 100,120 to 420,320 over the frozen screen. */
async function captureRegion(q) {
  await xdotool('mousemove', '640', '400');
  await xdotool('key', 'ctrl+alt+r');
  await waitFor(() => q.windowVisible('Select region'), { message: 'the overlay did not come up' });
  await waitFor(
    () => q.evalIn('overlay', '(() => { const i = document.querySelector("img"); return !!i && i.complete && i.naturalWidth > 0 })()'),
    { message: 'the overlay shows no frame' },
  );
  await pointerDrag([100, 120], [420, 320]);
}

/**
 * Holds back the popup page's take of the hand-over, as a busy machine would:
 * the popup stays down after the drag until `release` is called.
 */
async function holdHandOver(q) {
  await q.evalIn(
    'popup',
    `(() => {
      const original = window.fetch;
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      window.__qyReleaseHandOver = () => { window.fetch = original; release(); };
      window.fetch = async (url, init) => {
        if (String(url).endsWith('/take_capture_ready')) await held;
        return original(url, init);
      };
      return true;
    })()`,
  );
  return () => q.evalIn('popup', 'window.__qyReleaseHandOver(), true');
}

const composerText = (q) => q.evalIn('popup', 'document.querySelector("footer textarea")?.value ?? null');

/** A suggest stream of two replies whose first one stops half-way until "rest" is released. */
function heldStream() {
  const events = defaultEvents('suggest');
  const half = events.findIndex((e) => e.event === 'item_delta' && e.data.index === 0) + 1;
  return [...events.slice(0, half), { hold: 'rest' }, ...events.slice(half)];
}

test('a capture through the hot key streams replies, and a click pastes one into the application in front', slow, async (t) => {
  const chat = await openWindow('Team chat', 'slack');
  t.after(() => chat.stop());
  await focus(chat);

  const q = await startQuillory();
  t.after(() => q.stop());
  const session = await signIn(q, fixtures.auth);
  fixtures.service.reset();
  fixtures.service.script('/v1/suggest', { hold: 'request', then: { events: heldStream() } });

  await captureRegion(q);

  // The popup comes up beside the selection (100,120 to 420,320), not over it.
  await waitFor(() => q.windowVisible('Quillory'), { message: 'the popup was not revealed' });
  const [popup] = await q.findWindows('Quillory', { onlyVisible: true });
  const frame = Object.fromEntries(
    (await xdotool('getwindowgeometry', '--shell', String(popup))).split('\n').map((line) => line.split('=')),
  );
  const [px, py, pw, ph] = ['X', 'Y', 'WIDTH', 'HEIGHT'].map((key) => Number(frame[key]));
  const overlaps = px < 420 && px + pw > 100 && py < 320 && py + ph > 120;
  assert.equal(overlaps, false, `the popup (${px},${py} ${pw}x${ph}) covers the selection`);

  // The captured region is shown, and skeleton slots hold the places of the replies to come.
  await waitFor(() => fixtures.service.waiting('request') === 1, { message: 'no suggest request reached the service' });
  await waitFor(async () => (await q.evalIn('popup', 'document.querySelectorAll("[data-slot=skeleton-card]").length')) >= 3, {
    message: 'no skeleton slots while the request is out',
  });
  assert.deepEqual(
    await q.evalIn('popup', '[...document.querySelectorAll("[data-slot=captured-context] img")].map((i) => i.alt)'),
    ['captured region 1'],
  );
  const [request] = fixtures.service.requestsTo('/v1/suggest');
  assert.equal(request.headers.authorization, `Bearer ${session.access_token}`);

  // The first reply streams in piece by piece, then completes.
  fixtures.service.release('request');
  await waitFor(async () => (await text(q, '[data-slot=reply-text]'))[0]?.startsWith('Sounds g'), {
    message: 'the first reply did not start streaming',
  });
  assert.equal((await text(q, '[data-slot=reply-card]')).length, 1, 'only the started reply has a card');
  fixtures.service.release('rest');
  await waitFor(
    async () => JSON.stringify(await text(q, '[data-slot=reply-text]')) === JSON.stringify(['Sounds good, see you at 5!', 'Works for me.']),
    { message: 'the replies did not finish streaming' },
  );
  await waitFor(async () => (await text(q, '[data-slot=copy-shortcut]')).length === 2, { message: 'the cards never became copyable' });

  // A real click on the second card: the focus goes back to the chat, which pastes the reply.
  await clickElement(q, 'popup', popup, 'document.querySelectorAll("[data-slot=reply-card]")[1]');
  await waitFor(async () => (await focusedWindow()) === chat.id, { message: 'the focus did not come back to the chat' });
  await waitFor(() => chat.pastes().length > 0, { message: 'the chat got no paste' });
  assert.deepEqual(chat.pastes(), ['Works for me.']);
  assert.equal(await q.windowVisible('Quillory'), false);

  // The session was kept in the history with the copied reply.
  const history = await waitFor(async () => (await readStoreFile(q.dirs, 'history.json'))?.entries, {
    message: 'no history entry was saved',
  });
  assert.equal(history.length, 1);
  assert.equal(history[0].copiedText, 'Works for me.');
});

test('a reply cut off mid-stream is shown cut off: Ctrl+1 pastes nothing and history keeps nothing, until Retry', slow, async (t) => {
  const chat = await openWindow('Team chat', 'slack');
  t.after(() => chat.stop());
  await focus(chat);

  const q = await startQuillory();
  t.after(() => q.stop());
  await signIn(q, fixtures.auth);
  fixtures.service.reset();
  // The service's stream ends after "Sounds g", "ood, see" of the first reply.
  const events = defaultEvents('suggest');
  const cut = events.findIndex((e) => e.event === 'item_delta' && e.data.index === 0) + 2;
  fixtures.service.script('/v1/suggest', { events: events.slice(0, cut) }, { events });

  await captureRegion(q);
  await waitFor(() => q.windowVisible('Quillory'), { message: 'the popup was not revealed' });
  const [popup] = await q.findWindows('Quillory', { onlyVisible: true });

  await waitFor(() => q.evalIn('popup', 'document.querySelector("[data-slot=error-card]") !== null'), {
    message: 'the cut stream did not end in the error card',
  });
  // Revealed to its last character.
  await waitFor(async () => (await text(q, '[data-slot=reply-text]'))[0]?.startsWith('Sounds good, see'), {
    message: 'the cut reply is not shown whole',
  });

  // The popup has the keys: Ctrl+1 there, or a click on the card, copies and pastes nothing.
  await xdotool('windowactivate', '--sync', String(popup));
  await waitFor(async () => (await q.evalIn('popup', 'document.hasFocus()')) === true, { message: 'the popup did not get the keyboard focus' });
  await xdotool('key', 'ctrl+1');
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.deepEqual(chat.pastes(), []);
  assert.equal(await q.windowVisible('Quillory'), true);
  await clickElement(q, 'popup', popup, 'document.querySelector("[data-slot=reply-card]")');
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.deepEqual(chat.pastes(), []);
  assert.equal(await q.windowVisible('Quillory'), true);
  assert.equal((await readStoreFile(q.dirs, 'history.json'))?.entries?.length ?? 0, 0);

  // It is shown cut off, without a copy key, and nothing above it finished.
  assert.deepEqual(await text(q, '[data-slot=reply-card][data-cut=true] [data-slot=cut-off]'), ['Cut off']);
  assert.deepEqual(await text(q, '[data-slot=reply-card][data-cut=true] [data-slot=reply-text]'), ['Sounds good, see…']);
  assert.deepEqual(await text(q, '[data-slot=copy-shortcut]'), []);
  assert.match(await q.evalIn('popup', 'document.querySelector("[data-slot=error-card]").textContent'), /Generation failed/);

  // Retry replaces it with whole replies, and Ctrl+1 then pastes the first.
  await xdotool('key', 'ctrl+r');
  await waitFor(async () => (await text(q, '[data-slot=copy-shortcut]')).length === 2, { message: 'the retried replies never became copyable' });
  assert.deepEqual(await text(q, '[data-slot=cut-off]'), []);
  await xdotool('key', 'ctrl+1');
  await waitFor(async () => (await focusedWindow()) === chat.id, { message: 'the focus did not come back to the chat' });
  await waitFor(() => chat.pastes().length > 0, { message: 'the chat got no paste' });
  assert.deepEqual(chat.pastes(), ['Sounds good, see you at 5!']);
  const history = await waitFor(async () => (await readStoreFile(q.dirs, 'history.json'))?.entries, { message: 'no history entry was saved' });
  assert.equal(history.length, 1);
  assert.equal(history[0].copiedText, 'Sounds good, see you at 5!');
  assert.deepEqual(history[0].items.map((item) => item.text), ['Sounds good, see you at 5!', 'Works for me.']);
});

test('keys typed between the drag and the popup reach its composer in order, and nothing behind it', slow, async (t) => {
  const editor = await openWindow('Notes', 'mousepad');
  t.after(() => editor.stop());
  await focus(editor);

  const q = await startQuillory();
  t.after(() => q.stop());
  await signIn(q, fixtures.auth);
  fixtures.service.reset();
  fixtures.service.script('/v1/suggest', { hold: 'request', then: { events: defaultEvents('suggest') } });
  const release = await holdHandOver(q);

  await captureRegion(q);
  // The hot key's own modifiers went to the editor before the capture began.
  const before = editor.keys().length;
  const behind = () => editor.keys().slice(before);
  await waitFor(async () => !(await q.windowVisible('Select region')), { message: 'the overlay did not go' });
  // Typed at once, as a user does who knows what to steer with.
  await xdotool('type', '--delay', '80', 'be br1ef');
  await sleep(500);
  assert.equal(await q.windowVisible('Quillory'), false, 'the popup came up before its page answered');
  assert.deepEqual(behind(), [], 'keys typed after the drag reached the window behind');

  await release();
  await waitFor(() => q.windowVisible('Quillory'), { message: 'the popup was not revealed' });
  await waitFor(async () => (await composerText(q)) === 'be br1ef', {
    message: 'the keys typed before the popup came up are not in its composer',
  });
  // Keys typed from then on follow them.
  await xdotool('type', '--delay', '80', 'ly');
  await waitFor(async () => (await composerText(q)) === 'be br1efly', { message: 'the keys typed later did not follow' });
  assert.deepEqual(behind(), [], 'keys reached the window behind');
});

test('a popup that never comes does not keep the keyboard: the keys typed for it go nowhere, later ones behind', slow, async (t) => {
  const editor = await openWindow('Notes', 'mousepad');
  t.after(() => editor.stop());
  await focus(editor);

  const q = await startQuillory();
  t.after(() => q.stop());
  await holdHandOver(q);

  await captureRegion(q);
  const before = editor.keys().length;
  const behind = () => editor.keys().slice(before).map((key) => key.split(' ')[0]);
  await waitFor(async () => !(await q.windowVisible('Select region')), { message: 'the overlay did not go' });
  await xdotool('type', '--delay', '80', 'ab');
  await waitFor(() => countOutput(q, /typed while the popup came up were dropped/) > 0, {
    message: 'the keys were not let go',
  });
  await focus(editor);
  await xdotool('type', '--delay', '80', 'cd');
  await waitFor(() => behind().length >= 2, { message: 'the keyboard did not come back to the editor' });
  assert.deepEqual(behind(), ['c', 'd']);
});
