// The Settings window in the real program: the Shortcuts tab records a new
// capture hot key from real key presses, the shell registers it on the whole
// desktop and stores it, and the old combination stops starting captures.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { clickElement } from './lib/pages.mjs';
import { launchWithHotkeys, readStoreFile, waitFor, xdotool } from './lib/quillory.mjs';

const TITLE = 'Quillory Settings';

test('the Shortcuts tab records a new capture hot key that then works', { timeout: 120_000 }, async (t) => {
  const q = await launchWithHotkeys({ pages: ['settings'] });
  t.after(() => q.stop());

  await q.invoke('popup', 'open_settings', {});
  const xid = await waitFor(async () => (await q.findWindows(TITLE, { onlyVisible: true }))[0], {
    message: 'Settings did not open',
  });
  const tab = '[...document.querySelectorAll("[role=tab]")].find((t) => t.textContent.includes("Shortcuts"))';
  await waitFor(() => q.evalIn('settings', `!!${tab}`), { message: 'the Settings tabs did not show' });
  await clickElement(q, 'settings', xid, tab);
  const field = 'document.querySelector("[data-slot=hotkey-recorder][data-kind=capture] input")';
  await waitFor(() => q.evalIn('settings', `${field} !== null`), { message: 'the Shortcuts tab did not open' });

  // Focusing the field starts recording; the chord pressed for real becomes the new hot key.
  await clickElement(q, 'settings', xid, field);
  await waitFor(() => q.evalIn('settings', `${field}.dataset.recording === "true"`), { message: 'recording did not start' });
  await xdotool('key', 'ctrl+alt+t');
  const stored = await waitFor(async () => (await readStoreFile(q.dirs, 'settings.json'))?.hotkey, {
    message: 'the new hot key was not stored',
  });
  assert.equal(stored, 'ctrl+alt+t');
  await waitFor(async () => (await q.evalIn('settings', `${field}.dataset.recording`)) === null, { message: 'recording did not end' });
  assert.deepEqual(await q.invoke('settings', 'hotkey_status'), { capture: null, compose: null });

  await q.invoke('settings', 'hide_settings', {});
  const before = q.presses('capture');
  await xdotool('key', 'ctrl+alt+r');
  await sleep(800);
  assert.equal(q.presses('capture'), before, 'the old combination still starts captures');
  await xdotool('key', 'ctrl+alt+t');
  await waitFor(() => q.presses('capture') > before, { message: 'the new hot key did not start a capture' });
  await waitFor(() => q.windowVisible('Select region'), { timeoutMs: 15000, message: 'the capture did not come up' });
  await q.invoke('overlay', 'cancel_capture');
});
