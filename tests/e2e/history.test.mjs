// History and the compose popup in the real program: a draft open in the
// popup and deleted in History stays deleted when the popup saves or opens
// another draft, and a double click on the trash deletes one entry only,
// though the next entry's trash comes to lie under the pointer.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { clickElement, storeSet } from './lib/pages.mjs';
import { launchWithHotkeys, readStoreFile, waitFor, xdotool } from './lib/quillory.mjs';

const slow = { timeout: 180_000 };
const NOTE = 'my private note about the offer';
const LATER = new Date(Date.now() - 60_000).toISOString();

const capture = (id, text) => ({
  id,
  createdAt: LATER,
  source: 'capture',
  task: 'suggest',
  thumbnails: [],
  items: [{ text }],
  copiedText: null,
  copiedIndex: null,
});
const OTHER = {
  id: 'd-other',
  createdAt: LATER,
  updatedAt: LATER,
  source: 'compose',
  task: 'variations',
  thumbnails: [],
  draft: 'another draft',
  items: [],
  copiedText: null,
  copiedIndex: null,
  composeState: { view: 'draft' },
};

const drafts = async (q) => ((await readStoreFile(q.dirs, 'history.json'))?.entries ?? []).map((e) => e.draft ?? e.items[0]?.text);
const composerValue = (q) => q.evalIn('popup', `document.querySelector('textarea[aria-label="Write your rough message…"]')?.value ?? null`);

test('a draft deleted in History stays deleted, and a double click on the trash deletes one entry', slow, async (t) => {
  const q = await launchWithHotkeys({ pages: ['popup', 'compose-history', 'history'] });
  t.after(() => q.stop());
  await storeSet(q, 'history', 'history.json', 'entries', [capture('c-a', 'Reply A'), capture('c-b', 'Reply B'), OTHER]);

  // A note typed into the compose popup saves itself as the newest entry.
  await xdotool('key', 'ctrl+alt+e');
  await waitFor(() => q.windowVisible('Recent drafts'), { message: 'the compose popup did not open' });
  await waitFor(async () => (await q.evalIn('popup', 'document.activeElement?.tagName')) === 'TEXTAREA', {
    message: 'the composer did not get the focus',
  });
  await xdotool('type', '--delay', '15', NOTE);
  await waitFor(async () => (await drafts(q))[0] === NOTE, { message: 'the note was not saved' });
  await xdotool('key', 'Escape');
  await waitFor(async () => !(await q.windowVisible('Recent drafts')), { message: 'the popup did not hide' });

  // History lists it first; a double click on its trash deletes it and nothing else.
  await q.invoke('settings', 'open_history', {});
  const [history] = await waitFor(async () => {
    const ids = await q.findWindows('History', { onlyVisible: true });
    return ids.length > 0 && ids;
  });
  await waitFor(async () => (await q.evalIn('history', `document.querySelector('[data-slot=history-row]')?.textContent ?? ''`)).includes(NOTE), {
    message: 'History does not list the note first',
  });
  await clickElement(q, 'history', history, `document.querySelector('[data-slot=history-row]')`);
  await waitFor(async () => (await q.evalIn('history', `document.querySelector('[data-slot=history-detail]')?.textContent ?? ''`)).includes(NOTE), {
    message: 'History does not show the note',
  });
  await clickElement(q, 'history', history, `document.querySelector('button[aria-label="Delete entry"]')`, { clicks: 2 });
  await waitFor(async () => !(await drafts(q)).includes(NOTE), { message: 'the note was not deleted' });
  // The first entry is selected now, its trash where the pointer is; the end checks that it stayed.
  await waitFor(async () => (await q.evalIn('history', `document.querySelector('[data-slot=history-detail]')?.textContent ?? ''`)).includes('Reply A'), {
    message: 'History did not select the first remaining entry',
  });

  // Back in the popup the note is gone, and opening another draft saves nothing back.
  await xdotool('key', 'ctrl+alt+e');
  await waitFor(() => q.windowVisible('Recent drafts'), { message: 'the compose popup did not come back' });
  await waitFor(async () => (await composerValue(q)) === '', { message: 'the popup still shows the deleted note' });
  const [sidebar] = await q.findWindows('Recent drafts', { onlyVisible: true });
  await clickElement(q, 'compose-history', sidebar, `document.querySelector('button[data-draft-id="d-other"]')`);
  await waitFor(async () => (await composerValue(q)) === 'another draft', { message: 'the other draft was not opened' });
  await xdotool('key', 'Escape');
  await waitFor(async () => !(await q.windowVisible('Recent drafts')), { message: 'the popup did not hide' });
  // Seconds after the double click: one entry went, and the note did not come back.
  assert.deepEqual((await drafts(q)).sort(), ['Reply A', 'Reply B', 'another draft'].sort());
});

test('History shows the newest session each time it is shown, at the top of its list', slow, async (t) => {
  const q = await launchWithHotkeys({ pages: ['popup', 'compose-history', 'history'] });
  t.after(() => q.stop());
  const rows = 'document.querySelectorAll("[data-slot=history-row]")';
  const selected = () => q.evalIn('history', `document.querySelector('[data-slot=history-row][aria-current=true]')?.textContent ?? null`);
  const listTop = () => q.evalIn('history', `document.querySelector('[data-slot=history-list]')?.scrollTop ?? null`);
  const entries = (to) => Array.from({ length: to }, (_, i) => capture(`e${to - i}`, `Entry ${to - i}.`));

  // Sessions saved one by one while History was never shown: the hidden page saw the first one come.
  for (let n = 1; n <= 20; n++) {
    await storeSet(q, 'popup', 'history.json', 'entries', entries(n));
    await waitFor(async () => (await q.evalIn('history', `${rows}.length`)) === n, { message: `History did not follow save ${n}` });
  }
  const open = async () => {
    await q.invoke('settings', 'open_history', {});
    await waitFor(() => q.windowVisible('History'), { message: 'History did not show' });
  };
  await open();
  await waitFor(async () => (await selected())?.startsWith('Entry 20.'), { message: 'History did not show the newest session' });
  assert.equal(await listTop(), 0);

  // The user goes to the oldest one, scrolled to the bottom, and closes the window; one more session comes.
  await q.evalIn('history', `(() => { const r = [...${rows}].at(-1); r.scrollIntoView(); r.click(); })()`);
  await waitFor(async () => (await selected())?.startsWith('Entry 1.'), { message: 'the oldest session was not selected' });
  assert.ok((await listTop()) > 0, 'the list did not scroll to the oldest session');
  await xdotool('key', 'Escape');
  await waitFor(async () => !(await q.windowVisible('History')), { message: 'History did not hide' });
  await storeSet(q, 'popup', 'history.json', 'entries', entries(21));
  await open();
  await waitFor(async () => (await selected())?.startsWith('Entry 21.'), { message: 'History did not show the newest session again' });
  assert.equal(await listTop(), 0);
});
