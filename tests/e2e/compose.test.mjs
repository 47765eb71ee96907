// Compose in the real program against the local service and sign-in
// stand-ins: the compose hot key opens the popup with the recent-drafts
// sidebar, a typed draft is polished, one result refined and the refine
// undone, and after the popup was hidden the draft is reopened from the
// sidebar with its results; copying one of them pastes it into the
// application in front and marks that draft in the history.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { signIn, startFixtures } from './lib/fixtures.mjs';
import { clickElement } from './lib/pages.mjs';
import { launchWithHotkeys, readStoreFile, waitFor, xdotool } from './lib/quillory.mjs';
import { buildClient, focus, focusedWindow, openWindow, removeClient } from './lib/xclient.mjs';

const slow = { timeout: 180_000 };
const DRAFT = 'hey can u send the notes from today';
const POLISHED = ['Could you send me the notes from today?', 'Would you mind sharing today’s notes?'];
const REFINED = 'Could you send today’s notes, please?';
const SECOND_DRAFT = 'running late, start without me';
const SECOND = ['Running late, please start without me.'];

let fixtures;
before(async () => {
  await buildClient();
  fixtures = await startFixtures();
});
after(async () => {
  await fixtures?.stop();
  await removeClient();
});

/** A finished stream of these replies, as the service sends it. */
function stream(task, replies) {
  const events = [{ event: 'meta', data: { requestId: `req-${task}`, provider: 'fixture', model: 'fixture-1', task } }];
  replies.forEach((reply, index) => {
    events.push({ event: 'item_start', data: { index, label: index === 0 ? 'Clear' : 'Warm' } });
    for (const piece of reply.match(/.{1,8}/gsu)) events.push({ event: 'item_delta', data: { index, text: piece } });
    events.push({ event: 'item_done', data: { index } });
  });
  events.push({ event: 'done', data: { itemCount: replies.length, alternativeCount: 0, medium: 'other' } });
  return { events };
}

const startQuillory = () => launchWithHotkeys({ pages: ['popup', 'compose-history'] });

const popupValue = (q, name) =>
  q.evalIn('popup', `document.querySelector('textarea[placeholder=${JSON.stringify(name)}], textarea[aria-label=${JSON.stringify(name)}]')?.value ?? null`);
const replies = (q) => q.evalIn('popup', '[...document.querySelectorAll("[data-slot=reply-text]")].map((e) => e.textContent)');

test('compose: polish, refine, undo, reopen from the sidebar after hiding, and copy the reopened draft', slow, async (t) => {
  const q = await startQuillory();
  t.after(() => q.stop());
  await signIn(q, fixtures.auth);
  fixtures.service.reset();
  fixtures.service.script('/v1/variations', stream('variations', POLISHED), stream('variations', SECOND));
  fixtures.service.script('/v1/refine', stream('refine', [REFINED]));

  await xdotool('key', 'ctrl+alt+e');
  await waitFor(() => q.windowVisible('Quillory'), { message: 'the compose popup did not open' });
  await waitFor(() => q.windowVisible('Recent drafts'), { message: 'the recent-drafts sidebar did not open' });
  const [popup] = await q.findWindows('Quillory', { onlyVisible: true });
  const [sidebar] = await q.findWindows('Recent drafts', { onlyVisible: true });

  // Typed for real into the focused composer, then polished with Enter.
  await waitFor(async () => (await q.evalIn('popup', 'document.activeElement?.tagName')) === 'TEXTAREA', {
    message: 'the composer did not get the focus',
  });
  await xdotool('type', '--delay', '20', DRAFT);
  await waitFor(async () => (await popupValue(q, 'Write your rough message…')) === DRAFT, { message: 'the draft was not typed' });
  await xdotool('key', 'Return');
  await waitFor(async () => JSON.stringify(await replies(q)) === JSON.stringify(POLISHED), { message: 'no polished results' });
  const [variations] = fixtures.service.requestsTo('/v1/variations');
  assert.ok(JSON.stringify(variations.json).includes(DRAFT), 'the draft was not sent');

  // Refine the first result, then undo the refine.
  await waitFor(async () => (await q.evalIn('popup', 'document.querySelectorAll("[data-slot=edit]").length')) === 2, {
    message: 'the results never became editable',
  });
  await clickElement(q, 'popup', popup, 'document.querySelector("[data-slot=edit]")');
  await waitFor(async () => (await popupValue(q, 'Reply text')) === POLISHED[0], { message: 'the refine view did not open' });
  await waitFor(async () => (await q.evalIn('popup', 'document.activeElement?.ariaLabel')) === 'Describe a change…', {
    message: 'the refine instruction did not get the focus',
  });
  await xdotool('type', '--delay', '20', 'shorter');
  await xdotool('key', 'Return');
  await waitFor(async () => (await popupValue(q, 'Reply text')) === REFINED, { message: 'the refine did not arrive' });
  assert.ok(fixtures.service.requestsTo('/v1/refine')[0].body.includes('shorter'));
  await clickElement(q, 'popup', popup, 'document.querySelector("button[aria-label=\'Undo last refine\']")');
  await waitFor(async () => (await popupValue(q, 'Reply text')) === POLISHED[0], { message: 'the undo did not restore the text' });

  // Escape leaves the refine view, a second Escape hides the popup and its sidebar.
  await xdotool('key', 'Escape');
  await waitFor(async () => (await popupValue(q, 'Reply text')) === null, { message: 'Escape did not leave the refine view' });
  await waitFor(async () => JSON.stringify(await replies(q)) === JSON.stringify(POLISHED), { message: 'the results are gone' });
  await xdotool('key', 'Escape');
  await waitFor(async () => !(await q.windowVisible('Quillory')), { message: 'Escape did not hide the popup' });
  await waitFor(async () => !(await q.windowVisible('Recent drafts')), { message: 'the sidebar stayed up' });

  // Compose again from a chat, polish a second draft started from the sidebar, then reopen the first one there.
  const chat = await openWindow('Team chat', 'slack');
  t.after(() => chat.stop());
  await focus(chat);
  await xdotool('key', 'ctrl+alt+e');
  await waitFor(() => q.windowVisible('Recent drafts'), { message: 'the sidebar did not come back' });
  await clickElement(q, 'compose-history', sidebar, 'document.querySelector("button[aria-label=\'New compose\']")');
  await waitFor(async () => (await popupValue(q, 'Write your rough message…')) === '', { message: 'no new draft was started' });
  assert.deepEqual(await replies(q), []);
  await waitFor(async () => (await q.evalIn('popup', 'document.activeElement?.tagName')) === 'TEXTAREA', {
    message: 'the new draft did not get the focus',
  });
  await xdotool('type', '--delay', '20', SECOND_DRAFT);
  await waitFor(async () => (await popupValue(q, 'Write your rough message…')) === SECOND_DRAFT, { message: 'the second draft was not typed' });
  await xdotool('key', 'Return');
  await waitFor(async () => JSON.stringify(await replies(q)) === JSON.stringify(SECOND), { message: 'no results for the second draft' });
  const row = await waitFor(
    () => q.evalIn('compose-history', `[...document.querySelectorAll('button[data-draft-id]')].find((b) => b.textContent.includes(${JSON.stringify(DRAFT)}))?.dataset.draftId ?? null`),
    { message: 'the draft is not listed in the sidebar' },
  );
  await clickElement(q, 'compose-history', sidebar, `document.querySelector('button[data-draft-id="${row}"]')`);
  await waitFor(async () => (await popupValue(q, 'Write your rough message…')) === DRAFT, { message: 'the draft was not reopened' });
  await waitFor(async () => JSON.stringify(await replies(q)) === JSON.stringify(POLISHED), { message: 'the results were not reopened' });
  assert.equal(await q.evalIn('compose-history', `document.querySelector('button[data-draft-id="${row}"] [aria-label="Current session"]') !== null`), true);
  assert.equal(fixtures.service.requestsTo('/v1/variations').length, 2, 'reopening must not polish again');

  // Copying a reopened result pastes it into the chat and marks that draft's entry.
  await waitFor(async () => (await q.evalIn('popup', 'document.querySelectorAll("[data-slot=copy-shortcut]").length')) === 2, {
    message: 'the reopened results never became copyable',
  });
  await clickElement(q, 'popup', popup, 'document.querySelectorAll("[data-slot=reply-card]")[1]');
  await waitFor(async () => (await focusedWindow()) === chat.id, { message: 'the focus did not come back to the chat' });
  await waitFor(() => chat.pastes().length > 0, { message: 'the chat got no paste' });
  assert.deepEqual(chat.pastes(), [POLISHED[1]]);
  const entry = await waitFor(
    async () => (await readStoreFile(q.dirs, 'history.json'))?.entries?.find((e) => e.id === row && e.copiedText !== null),
    { message: 'the reopened draft was not marked as copied' },
  );
  assert.equal(entry.copiedText, POLISHED[1]);
  assert.equal(entry.copiedIndex, 1);
  assert.ok(Date.parse(entry.createdAt) > Date.now() - 3_600_000, `the draft is dated ${entry.createdAt}`);
  const second = (await readStoreFile(q.dirs, 'history.json')).entries.find((e) => e.draft === SECOND_DRAFT);
  assert.equal(second?.copiedText, null, 'the copy went into the draft polished last');
});

test('compose: a polish cut off mid-stream is interrupted; Enter on the focused Retry retries, and an Arabic reply reads right to left', slow, async (t) => {
  const chat = await openWindow('Team chat', 'slack');
  t.after(() => chat.stop());
  await focus(chat);
  const q = await startQuillory();
  t.after(() => q.stop());
  await signIn(q, fixtures.auth);
  fixtures.service.reset();
  const ARABIC = 'نعم، سأرسل الملاحظات الآن.';
  // The stream stops cleanly half-way through the second reply, without its done event.
  const cut = stream('variations', [ARABIC, 'Would you mind sharing the notes?']).events.slice(0, -1);
  const half = cut.findLastIndex((e) => e.event === 'item_delta');
  fixtures.service.script('/v1/variations', { events: cut.slice(0, half) }, stream('variations', SECOND));

  await xdotool('key', 'ctrl+alt+e');
  await waitFor(() => q.windowVisible('Quillory'), { message: 'the compose popup did not open' });
  await waitFor(async () => (await q.evalIn('popup', 'document.activeElement?.tagName')) === 'TEXTAREA', {
    message: 'the composer did not get the focus',
  });
  await xdotool('type', '--delay', '20', DRAFT);
  await waitFor(async () => (await popupValue(q, 'Write your rough message…')) === DRAFT, { message: 'the draft was not typed' });
  await xdotool('key', 'Return');

  // An interrupted generation: its card with Retry, both replies kept and stopped; only the
  // finished one is copyable, the one cut off mid-stream shows as cut off.
  await waitFor(
    async () => (await q.evalIn('popup', 'document.querySelector("[data-slot=error-card] h3")?.textContent ?? null')) === 'Generation was interrupted',
    { message: 'the cut-off stream did not show as interrupted' },
  );
  assert.deepEqual(await q.evalIn('popup', '[...document.querySelectorAll("[data-slot=error-card] button")].map((b) => b.textContent)'), ['Retry']);
  await waitFor(async () => (await q.evalIn('popup', 'document.querySelectorAll("[data-slot=copy-shortcut]").length')) === 1, {
    message: 'the finished reply never became copyable',
  });
  assert.deepEqual(
    await q.evalIn('popup', '[...document.querySelectorAll("[data-slot=reply-card]")].map((c) => c.querySelector("[data-slot=cut-off]") !== null)'),
    [false, true],
    'only the second reply was cut off',
  );
  assert.equal(await q.evalIn('popup', 'document.querySelectorAll("[data-slot=cursor]").length'), 0, 'a cursor still blinks');
  assert.deepEqual(
    await q.evalIn('popup', '[...document.querySelectorAll("[data-slot=reply-text]")].map((e) => getComputedStyle(e).direction)'),
    ['rtl', 'ltr'],
  );

  // A card selected from the composer, then Enter on the focused Retry: a retry, not a copy and paste.
  await xdotool('key', 'ctrl+Down');
  await waitFor(async () => (await q.evalIn('popup', 'document.querySelector("[data-slot=reply-card][data-selected=true]")?.dataset.index ?? null')) === '0', {
    message: 'ctrl+Down selected no card',
  });
  await q.evalIn('popup', '[...document.querySelectorAll("[data-slot=error-card] button")].find((b) => b.textContent === "Retry").focus()');
  await xdotool('key', 'Return');
  await waitFor(async () => JSON.stringify(await replies(q)) === JSON.stringify(SECOND), { message: 'Enter on Retry did not retry' });
  assert.equal(fixtures.service.requestsTo('/v1/variations').length, 2);
  assert.equal(await q.windowVisible('Quillory'), true, 'the popup hid');
  assert.deepEqual(chat.pastes(), []);
});
