// How a capture ends, with real key presses (XTest through xdotool) on the
// tests' display: an Escape pressed before the overlay is up, or while the
// hot key is still held down, ends the capture at once, and the windows the
// capture took off the screen come back when it ends, by Escape or through
// the popup, and stay: an Escape pressed again at once does not close them.
// Escape ends the capture even when the overlay lost the keyboard.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { countOutput, launchWithHotkeys, ONBOARDED, waitFor, xdotool } from './lib/quillory.mjs';
import { buildClient, focus, focusedWindow, openWindow, removeClient } from './lib/xclient.mjs';

const slow = { timeout: 120_000 };
// Long enough for an overlay that was going to come up to be there.
const SETTLE_MS = 1500;

/** True once the program holds no capture session (the capture ended). */
async function noCapture(q) {
  try {
    await q.invoke('overlay', 'get_frame');
    return false;
  } catch (error) {
    return /no capture session/.test(String(error));
  }
}

const settingsVisible = async (q) => (await q.settingsWindows()).length > 0;

/** The overlay stays down and no capture is held, for a while. */
async function staysEnded(q) {
  const until = Date.now() + SETTLE_MS;
  while (Date.now() < until) {
    assert.equal(await q.windowVisible('Select region'), false, 'the overlay came up');
    assert.ok(await noCapture(q), 'a capture is still held');
    await sleep(100);
  }
}

/**
 * Holds back the overlay page's report that it has drawn the frame, so the
 * overlay is not revealed (and has no keyboard) until `release` is called.
 */
async function holdOverlayReveal(q) {
  await q.evalIn(
    'overlay',
    `(() => {
      const original = window.fetch;
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      window.__qyReleaseReveal = () => { window.fetch = original; release(); };
      window.fetch = async (url, init) => {
        if (String(url).endsWith('/overlay_ready')) await held;
        return original(url, init);
      };
      return true;
    })()`,
  );
  return () => q.evalIn('overlay', 'window.__qyReleaseReveal(), true');
}

describe('the end of a capture', () => {
  let q;
  before(async () => {
    await buildClient();
    q = await launchWithHotkeys({ settings: ONBOARDED, pages: ['overlay', 'popup', 'settings'] });
  });
  after(async () => {
    await q?.stop();
    await removeClient();
  });

  test('an Escape while the overlay is not up yet ends the capture', slow, async (t) => {
    const release = await holdOverlayReveal(q);
    t.after(release);
    const emitted = countOutput(q, /capture-start emitted/);
    const presses = q.presses('capture');
    await xdotool('key', 'ctrl+alt+r');
    await waitFor(() => q.presses('capture') > presses, { message: 'the capture hot key did not fire' });
    await waitFor(() => countOutput(q, /capture-start emitted/) > emitted, { message: 'no capture was taken' });
    assert.equal(await q.windowVisible('Select region'), false, 'the overlay is held back');

    await xdotool('key', 'Escape');
    await waitFor(() => noCapture(q), { message: 'the Escape did not end the capture' });
    // The page's late report brings nothing back.
    await release();
    await staysEnded(q);
  });

  // The hot key's own grab holds the keyboard until its letter goes up: an
  // Escape pressed meanwhile reaches neither the overlay nor the root grab.
  const heldChordCases = [
    { name: 'at once', settings: false, overlayUp: false },
    { name: 'with Settings open', settings: true, overlayUp: false },
    { name: 'once the overlay is up', settings: false, overlayUp: true },
  ];
  for (const c of heldChordCases) {
    test(`an Escape while the chord is still down ends the capture, ${c.name}`, slow, async (t) => {
      t.after(() => xdotool('keyup', 'ctrl+alt+r'));
      if (c.settings && !(await settingsVisible(q))) {
        await q.invoke('popup', 'open_settings', {});
        await waitFor(() => settingsVisible(q), { message: 'Settings did not open' });
      }
      const presses = q.presses('capture');
      await xdotool('keydown', 'ctrl+alt+r');
      await waitFor(() => q.presses('capture') > presses, { message: 'the capture hot key did not fire' });
      if (c.overlayUp) await waitFor(() => q.windowVisible('Select region'), { message: 'the overlay did not come up' });
      await xdotool('key', 'Escape');
      await waitFor(() => noCapture(q), { message: 'the Escape did not end the capture' });
      await xdotool('keyup', 'ctrl+alt+r');
      if (c.settings) await waitFor(() => settingsVisible(q), { message: 'Settings did not come back' });
      await staysEnded(q);

      // Nothing of it is left over: the hot key captures again, and Escape on the overlay ends that.
      await xdotool('key', 'ctrl+alt+r');
      await waitFor(() => q.windowVisible('Select region'), { message: 'the next capture did not come up' });
      await xdotool('key', 'Escape');
      await waitFor(() => noCapture(q), { message: 'the next capture did not end' });
      if (c.settings) {
        await waitFor(() => settingsVisible(q), { message: 'Settings did not come back after the next capture' });
        await q.invoke('settings', 'hide_settings');
        await waitFor(async () => !(await settingsVisible(q)), { message: 'Settings did not close' });
      }
      await staysEnded(q);
    });
  }

  // Escape comes while the capture waits for Settings to go, or soon after;
  // a second one at once is the same gesture, not an Escape for Settings.
  const escapesWithSettings = [
    { name: 'Escape', keys: ['--delay', '40', 'ctrl+alt+r', 'Escape'] },
    { name: 'Escape twice 50 ms apart', keys: ['--delay', '50', 'ctrl+alt+r', 'Escape', 'Escape'] },
  ];
  for (const c of escapesWithSettings) {
    test(`Settings open: the chord then ${c.name} ends the capture and Settings comes back`, slow, async () => {
      if (!(await settingsVisible(q))) await q.invoke('popup', 'open_settings', {});
      await waitFor(() => settingsVisible(q), { message: 'Settings did not open' });
      const presses = q.presses('capture');
      await xdotool('key', ...c.keys);
      await waitFor(() => q.presses('capture') > presses, { message: 'the capture hot key did not fire' });
      await waitFor(() => settingsVisible(q), { message: 'Settings did not come back' });
      await staysEnded(q);
      assert.ok(await settingsVisible(q), 'Settings went again');
    });
  }

  test('Settings open: Escape twice once the frame is taken ends the capture and Settings stays', slow, async (t) => {
    if (!(await settingsVisible(q))) await q.invoke('popup', 'open_settings', {});
    await waitFor(() => settingsVisible(q), { message: 'Settings did not open' });
    const release = await holdOverlayReveal(q);
    t.after(release);
    const emitted = countOutput(q, /capture-start emitted/);
    await xdotool('key', 'ctrl+alt+r');
    await waitFor(() => countOutput(q, /capture-start emitted/) > emitted, { message: 'no capture was taken' });
    await xdotool('key', '--delay', '50', 'Escape', 'Escape');
    await waitFor(() => noCapture(q), { message: 'the Escape did not end the capture' });
    await release();
    await waitFor(() => settingsVisible(q), { message: 'Settings did not come back' });
    await staysEnded(q);
    assert.ok(await settingsVisible(q), 'the second Escape closed Settings');
    await q.invoke('settings', 'hide_settings');
    await waitFor(async () => !(await settingsVisible(q)), { message: 'Settings did not close' });
  });

  test('an overlay that lost the keyboard to another window still ends on Escape', slow, async (t) => {
    const other = await openWindow('Notes', 'mousepad');
    t.after(() => other.stop());
    t.after(() => q.invoke('overlay', 'cancel_capture').catch(() => {}));
    await focus(other);
    await xdotool('key', 'ctrl+alt+r');
    await waitFor(() => q.windowVisible('Select region'), { message: 'the overlay did not come up' });
    // A window manager handing the focus back late, or a program taking it.
    await xdotool('windowfocus', '--sync', String(other.id));
    await waitFor(async () => (await focusedWindow()) === other.id, { message: 'the other window did not take the focus' });
    await xdotool('key', 'Escape');
    await waitFor(() => noCapture(q), { message: 'the Escape did not end the capture' });
    await staysEnded(q);
    assert.deepEqual(other.keys().filter((key) => key.startsWith('Escape ')), [], 'the Escape reached the other window');
  });

  test('Settings open: it comes back after the Escape on the overlay and after the popup', slow, async () => {
    if (!(await settingsVisible(q))) {
      await q.invoke('popup', 'open_settings', {});
      await waitFor(() => settingsVisible(q), { message: 'Settings did not open' });
    }
    // Escape on the overlay.
    assert.equal(await q.invoke('overlay', 'start_capture_cmd'), null);
    await waitFor(() => q.windowVisible('Select region'), { message: 'the overlay did not come up' });
    assert.equal(await settingsVisible(q), false, 'Settings is in the screenshot');
    await xdotool('key', 'Escape');
    await waitFor(() => settingsVisible(q), { message: 'Settings did not come back after Escape' });
    assert.equal(await q.windowVisible('Select region'), false);

    // A region handed to the popup, then the popup dismissed.
    assert.equal(await q.invoke('overlay', 'start_capture_cmd'), null);
    await waitFor(() => q.windowVisible('Select region'), { message: 'the overlay did not come up' });
    assert.equal(await q.invoke('overlay', 'select_region', { x: 10, y: 10, width: 100, height: 80 }), null);
    await waitFor(() => q.windowVisible('Quillory'), { message: 'the popup was not revealed' });
    assert.equal(await settingsVisible(q), false, 'Settings came back while the popup was up');
    assert.equal(await q.invoke('popup', 'hide_popup', {}), null);
    await waitFor(() => settingsVisible(q), { message: 'Settings did not come back after the popup' });

    // Closed by the user while the popup was up: it stays closed.
    assert.equal(await q.invoke('overlay', 'start_capture_cmd'), null);
    await waitFor(() => q.windowVisible('Select region'), { message: 'the overlay did not come up' });
    assert.equal(await q.invoke('overlay', 'select_region', { x: 10, y: 10, width: 100, height: 80 }), null);
    await waitFor(() => q.windowVisible('Quillory'), { message: 'the popup was not revealed' });
    await q.invoke('popup', 'open_settings', {});
    await waitFor(() => settingsVisible(q), { message: 'Settings did not open from the popup' });
    await q.invoke('settings', 'hide_settings');
    await waitFor(async () => !(await settingsVisible(q)), { message: 'Settings did not close' });
    assert.equal(await q.invoke('popup', 'hide_popup', {}), null);
    await sleep(SETTLE_MS);
    assert.equal(await settingsVisible(q), false, 'Settings came back after the user closed it');
  });
});
