// Clearing history in the real program, with real X input: a double click on
// "Clear History" or "Clear Draft History" only asks, though the question's
// Clear button comes up under the pointer; so does Return pressed twice on
// the focused button, the question taking the focus; a question left open when the
// window manager closes History does not take the next Return; and clearing
// History leaves a draft that was never stored (history off) in the popup.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { test } from 'node:test';

import { clickElement, storeSet } from './lib/pages.mjs';
import { launchWithHotkeys, ONBOARDED, readStoreFile, waitFor, xdotool } from './lib/quillory.mjs';

const slow = { timeout: 180_000 };
const EARLIER = new Date(Date.now() - 60 * 60_000).toISOString();
// Long enough for a clear, had one been made, to reach the files.
const SETTLE_MS = 1500;

const capture = (id, text) => ({
  id,
  createdAt: EARLIER,
  source: 'capture',
  task: 'suggest',
  thumbnails: [],
  items: [{ text }],
  copiedText: null,
  copiedIndex: null,
});
const draft = (id, text) => ({
  id,
  createdAt: EARLIER,
  updatedAt: EARLIER,
  source: 'compose',
  task: 'variations',
  thumbnails: [],
  draft: text,
  items: [],
  copiedText: null,
  copiedIndex: null,
  composeState: { view: 'draft' },
});
const LEARNED = [{ text: 'Friday works', source: 'capture', task: 'suggest', createdAt: EARLIER }];

const storedIds = async (q) => ((await readStoreFile(q.dirs, 'history.json'))?.entries ?? []).map((e) => e.id);
const learnedCount = async (q) => ((await readStoreFile(q.dirs, 'learned-voice.json'))?.entries ?? []).length;
const composerValue = (q) => q.evalIn('popup', `document.querySelector('textarea[aria-label="Write your rough message…"]')?.value ?? null`);
const questionOpen = async (q, page) => (await q.evalIn(page, `document.querySelector('[data-question-action="confirm"]') !== null`)) === true;
const buttonNamed = (name) => `[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === ${JSON.stringify(name)})`;
// Whether the page point lies on the question's Clear button.
const onClear = (q, page, { x, y }) =>
  q.evalIn(
    page,
    `(() => { const r = ${buttonNamed('Clear')}?.getBoundingClientRect();
      return !!r && ${x} >= r.left && ${x} <= r.right && ${y} >= r.top && ${y} <= r.bottom; })()`,
  );

async function openHistory(q) {
  await q.invoke('settings', 'open_history', {});
  const [id] = await waitFor(async () => {
    const ids = await q.findWindows('History', { onlyVisible: true });
    return ids.length > 0 && ids;
  }, { message: 'History did not show' });
  return id;
}

async function seeded(entries, settings = ONBOARDED) {
  const q = await launchWithHotkeys({ settings, pages: ['popup', 'compose-history', 'history'] });
  await storeSet(q, 'history', 'history.json', 'entries', entries);
  await storeSet(q, 'history', 'learned-voice.json', 'entries', LEARNED);
  return q;
}

test('a double click on Clear History only asks: every entry and the learned voice stay', slow, async (t) => {
  const q = await seeded([capture('c-a', 'Reply A'), capture('c-b', 'Reply B')]);
  t.after(() => q.stop());
  const history = await openHistory(q);
  await waitFor(async () => (await q.evalIn('history', `${buttonNamed('Clear History')} !== undefined`)) === true, {
    message: 'History shows no Clear History button',
  });
  // Near the button's right end, where the question puts its Clear button.
  const point = await clickElement(q, 'history', history, buttonNamed('Clear History'), { clicks: 2, across: 0.93 });
  await sleep(SETTLE_MS);
  assert.deepEqual(await storedIds(q), ['c-a', 'c-b']);
  assert.equal(await learnedCount(q), 1);
  // The question is still open, its Clear button where the second click went.
  assert.equal(await questionOpen(q, 'history'), true);
  assert.equal(await onClear(q, 'history', point), true, 'the second click did not land on Clear');
  // The shell handed the page the desktop's double-click time.
  assert.ok((await q.evalIn('history', 'window.__QUILLORY_IPC__.doubleClickMs')) > 0);
});

test('a double click on Clear Draft History only asks: every draft stays', slow, async (t) => {
  const q = await seeded([draft('d-a', 'first draft'), draft('d-b', 'second draft')]);
  t.after(() => q.stop());
  await xdotool('key', 'ctrl+alt+e');
  await waitFor(() => q.windowVisible('Recent drafts'), { message: 'the compose popup did not open' });
  const [sidebar] = await q.findWindows('Recent drafts', { onlyVisible: true });
  await waitFor(async () => (await q.evalIn('compose-history', `${buttonNamed('Clear Draft History')} !== undefined`)) === true, {
    message: 'Recent drafts shows no Clear Draft History button',
  });
  const point = await clickElement(q, 'compose-history', sidebar, buttonNamed('Clear Draft History'), { clicks: 2, across: 0.93 });
  await sleep(SETTLE_MS);
  assert.deepEqual(await storedIds(q), ['d-a', 'd-b']);
  assert.equal(await questionOpen(q, 'compose-history'), true);
  assert.equal(await onClear(q, 'compose-history', point), true, 'the second click did not land on Clear');
});

const focusedText = (q, page) => q.evalIn(page, `document.activeElement?.textContent?.trim() ?? null`);

// Return on the focused button, and again about 60 ms later: the second one
// must not answer the question the first one opened. The question holds the
// focus on Cancel, so a Return after the double-click time only says no.
// (On a loaded machine the second key can reach the page later than that:
// then it is the no on Cancel. Either way nothing is cleared.)
async function returnTwiceOn(q, page, xid, name, ids) {
  await waitFor(async () => (await q.evalIn(page, `${buttonNamed(name)} !== undefined`)) === true, {
    message: `${page} shows no ${name} button`,
  });
  await xdotool('windowactivate', '--sync', String(xid));
  await waitFor(async () => (await q.evalIn(page, `(${buttonNamed(name)}.focus(), document.hasFocus() && document.activeElement === ${buttonNamed(name)})`)) === true, {
    message: `${name} did not get the keyboard focus`,
  });
  await q.evalIn(page, `(() => { window.__asked = 0;
    window.addEventListener('focusin', (e) => { if (e.target.dataset?.questionAction === 'cancel') window.__asked += 1; }, true);
    return true; })()`);
  await xdotool('key', '--delay', '60', 'Return', 'Return');
  await sleep(SETTLE_MS);
  assert.deepEqual(await storedIds(q), ids);
  assert.equal(await learnedCount(q), 1);
  assert.equal(await q.evalIn(page, 'window.__asked'), 1, 'the question did not open on Cancel');
  if (await questionOpen(q, page)) {
    assert.equal(await focusedText(q, page), 'Cancel');
    // Past the double-click time, Return on Cancel closes the question without clearing.
    await sleep((await q.evalIn(page, 'window.__QUILLORY_IPC__.doubleClickMs')) + 300);
    await xdotool('key', 'Return');
    await waitFor(async () => !(await questionOpen(q, page)), { message: 'Return on Cancel did not close the question' });
  }
}

test('Return twice on a focused Clear History only asks: every entry and the learned voice stay', slow, async (t) => {
  const q = await seeded([capture('c-a', 'Reply A'), capture('c-b', 'Reply B')]);
  t.after(() => q.stop());
  const history = await openHistory(q);
  await returnTwiceOn(q, 'history', history, 'Clear History', ['c-a', 'c-b']);
  await sleep(SETTLE_MS);
  assert.deepEqual(await storedIds(q), ['c-a', 'c-b']);
  assert.equal(await learnedCount(q), 1);
});

test('Return twice on a focused Clear Draft History only asks: every draft stays', slow, async (t) => {
  const q = await seeded([draft('d-a', 'first draft'), draft('d-b', 'second draft'), capture('c-a', 'Reply A')]);
  t.after(() => q.stop());
  await xdotool('key', 'ctrl+alt+e');
  await waitFor(() => q.windowVisible('Recent drafts'), { message: 'the compose popup did not open' });
  const [sidebar] = await q.findWindows('Recent drafts', { onlyVisible: true });
  await returnTwiceOn(q, 'compose-history', sidebar, 'Clear Draft History', ['d-a', 'd-b', 'c-a']);
  await sleep(SETTLE_MS);
  assert.deepEqual(await storedIds(q), ['d-a', 'd-b', 'c-a']);
  assert.equal(await learnedCount(q), 1);
});

test('closing History through the window manager cancels the question: Return on the next show clears nothing', slow, async (t) => {
  const q = await seeded([capture('c-a', 'Reply A'), capture('c-b', 'Reply B')]);
  t.after(() => q.stop());
  const history = await openHistory(q);
  await waitFor(async () => (await q.evalIn('history', `${buttonNamed('Clear History')} !== undefined`)) === true, {
    message: 'History shows no Clear History button',
  });
  await clickElement(q, 'history', history, buttonNamed('Clear History'));
  await waitFor(() => questionOpen(q, 'history'), { message: 'the question did not open' });

  // The window manager's close (Alt+F4 in openbox) only hides the window.
  await xdotool('windowactivate', '--sync', String(history));
  await xdotool('key', 'alt+F4');
  await waitFor(async () => !(await q.windowVisible('History')), { message: 'History stayed visible' });

  const again = await openHistory(q);
  await xdotool('windowactivate', '--sync', String(again));
  await waitFor(async () => (await q.evalIn('history', 'document.hasFocus()')) === true, {
    message: 'History did not get the focus back',
  });
  await xdotool('key', 'Return');
  await sleep(SETTLE_MS);
  assert.deepEqual(await storedIds(q), ['c-a', 'c-b']);
  assert.equal(await learnedCount(q), 1);
  assert.equal(await questionOpen(q, 'history'), false);
});

test('with history off, clearing History keeps the unsaved draft in the popup', slow, async (t) => {
  const NOTE = 'a draft that was never stored';
  const q = await seeded([capture('c-a', 'Reply A'), capture('c-b', 'Reply B')], { ...ONBOARDED, historyEnabled: false });
  t.after(() => q.stop());

  // Written, hidden and resumed: still only in the popup.
  await xdotool('key', 'ctrl+alt+e');
  await waitFor(() => q.windowVisible('Recent drafts'), { message: 'the compose popup did not open' });
  await waitFor(async () => (await q.evalIn('popup', 'document.activeElement?.tagName')) === 'TEXTAREA', {
    message: 'the composer did not get the focus',
  });
  await xdotool('type', '--delay', '15', NOTE);
  await waitFor(async () => (await composerValue(q)) === NOTE, { message: 'the note was not typed' });
  await xdotool('key', 'Escape');
  await waitFor(async () => !(await q.windowVisible('Recent drafts')), { message: 'the popup did not hide' });
  await xdotool('key', 'ctrl+alt+e');
  await waitFor(() => q.windowVisible('Recent drafts'), { message: 'the compose popup did not come back' });
  assert.equal(await composerValue(q), NOTE);
  await xdotool('key', 'Escape');
  await waitFor(async () => !(await q.windowVisible('Recent drafts')), { message: 'the popup did not hide' });

  // History holds only the old captures; the user clears them.
  const history = await openHistory(q);
  await waitFor(async () => (await q.evalIn('history', `${buttonNamed('Clear History')} !== undefined`)) === true, {
    message: 'History shows no Clear History button',
  });
  await clickElement(q, 'history', history, buttonNamed('Clear History'));
  await waitFor(() => questionOpen(q, 'history'), { message: 'the question did not open' });
  // An answer, not the end of a double click: after the desktop's double-click time.
  await sleep((await q.evalIn('history', 'window.__QUILLORY_IPC__.doubleClickMs')) + 300);
  await clickElement(q, 'history', history, buttonNamed('Clear'));
  await waitFor(async () => (await storedIds(q)).length === 0, { message: 'History was not cleared' });

  await xdotool('key', 'ctrl+alt+e');
  await waitFor(() => q.windowVisible('Recent drafts'), { message: 'the compose popup did not come back' });
  await sleep(SETTLE_MS);
  assert.equal(await composerValue(q), NOTE);
});
