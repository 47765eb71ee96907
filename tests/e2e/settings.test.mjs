// The Settings window in the real program: the Shortcuts tab records a new
// capture hot key from real key presses, the shell registers it on the whole
// desktop and stores it, and the old combination stops starting captures; a
// recording left by a change of tab or of window gives the hot keys back; an
// open Shortcuts tab shows a hot key lost after a keyboard change until it is
// regained; a dead key records by its accent and is the key that works;
// the General tab offers Paste back and the texts name "this
// computer"; custom tones and voice samples kept on this computer survive a
// sign-in to an account, empty or not, and an edit the account refused is
// sent again the next time the Writing tab opens instead of being overwritten.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { signIn, startFixtures } from './lib/fixtures.mjs';
import { clickElement, storeSet } from './lib/pages.mjs';
import { ONBOARDED, launchWithHotkeys, readStoreFile, waitFor, xdotool } from './lib/quillory.mjs';
import { buildClient, holdChord, removeClient } from './lib/xclient.mjs';
import { button, fields, openWriting, reopenWriting, rowOf, same, saysNotSynced, shownValues, tabNamed } from './lib/writing.mjs';

const run = promisify(execFile);

const field = 'document.querySelector("[data-slot=hotkey-recorder][data-kind=capture] input")';

/**
 * Opens Settings on the Shortcuts tab and starts recording the capture hot key
 * with a real click. The window is found by its first title, or given: once
 * the page runs, the window is titled after the tab shown.
 */
async function startRecording(q, known) {
  await q.invoke('popup', 'open_settings', {});
  const xid =
    known ??
    (await waitFor(async () => (await q.settingsWindows())[0], {
      message: 'Settings did not open',
    }));
  // The page renders once it has read the settings: slow on a loaded machine.
  await waitFor(() => q.evalIn('settings', `!!${tabNamed('Shortcuts')}`), {
    timeoutMs: 30000,
    message: 'the Settings tabs did not show',
  });
  await clickElement(q, 'settings', xid, tabNamed('Shortcuts'));
  await waitFor(() => q.evalIn('settings', `${field} !== null`), { message: 'the Shortcuts tab did not open' });
  // Focusing the field starts recording.
  await clickElement(q, 'settings', xid, field);
  await waitFor(() => q.evalIn('settings', `${field}.dataset.recording === "true"`), { message: 'recording did not start' });
  return xid;
}

/** The capture hot key, pressed for real, starts a capture; the capture is then called off. */
async function captureHotkeyWorks(q, combination) {
  const before = q.presses('capture');
  await xdotool('key', combination);
  await waitFor(() => q.presses('capture') > before, { message: `${combination} did not start a capture` });
  await waitFor(() => q.windowVisible('Select region'), { message: 'the capture did not come up' });
  await q.invoke('overlay', 'cancel_capture');
  await waitFor(async () => !(await q.windowVisible('Select region')), { message: 'the capture did not go away' });
}

test('the Shortcuts tab records a new capture hot key that then works', { timeout: 120_000 }, async (t) => {
  const q = await launchWithHotkeys({ pages: ['settings'] });
  t.after(() => q.stop());

  await startRecording(q);
  // The chord pressed for real becomes the new hot key.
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
  await captureHotkeyWorks(q, 'ctrl+alt+t');
  // Keys arrive in order: once the new chord is counted, the old one was seen first.
  assert.equal(q.presses('capture'), before + 1, 'the old combination still starts captures');
});

test('leaving the Shortcuts tab or the window while recording gives the hot keys back', { timeout: 180_000 }, async (t) => {
  const q = await launchWithHotkeys({ pages: ['settings'] });
  t.after(() => q.stop());

  // Another tab, chosen with the real pointer.
  const xid = await startRecording(q);
  await clickElement(q, 'settings', xid, tabNamed('General'));
  await waitFor(() => q.evalIn('settings', `${field} === null`), { message: 'the General tab did not open' });
  await q.invoke('settings', 'hide_settings', {});
  await captureHotkeyWorks(q, 'ctrl+alt+r');

  // The window goes away while the field still records.
  await startRecording(q, xid);
  await q.invoke('settings', 'hide_settings', {});
  await waitFor(() => q.evalIn('settings', `${field}.dataset.recording === undefined`), {
    message: 'recording did not end with the window',
  });
  await captureHotkeyWorks(q, 'ctrl+alt+r');
});

/** Keeps the keyboard map as it is now and puts it back after the test (later tests share this display); gives the putting back. */
async function keepKeymap(t) {
  const keymapDir = await fs.mkdtemp(path.join(os.tmpdir(), 'qy-keymap-'));
  const keymap = path.join(keymapDir, 'keymap.xkb');
  await run('xkbcomp', ['-xkb', process.env.DISPLAY, keymap]);
  const restore = () => run('xkbcomp', [keymap, process.env.DISPLAY]);
  t.after(async () => {
    await restore().catch(() => {});
    await fs.rm(keymapDir, { recursive: true, force: true });
  });
  return restore;
}

test('an open Shortcuts tab shows a hot key lost after a keyboard change, until it is regained', { timeout: 180_000 }, async (t) => {
  await buildClient();
  t.after(removeClient);
  const restoreKeymap = await keepKeymap(t);
  const q = await launchWithHotkeys({ pages: ['settings'] });
  t.after(() => q.stop());

  await q.invoke('popup', 'open_settings', {});
  await waitFor(() => q.evalIn('settings', `!!${tabNamed('Shortcuts')}`), {
    timeoutMs: 30000,
    message: 'the Settings tabs did not show',
  });
  await q.evalIn('settings', `${tabNamed('Shortcuts')}.click()`);
  await waitFor(() => q.evalIn('settings', `${field} !== null`), { message: 'the Shortcuts tab did not open' });
  const errorLine = () =>
    q.evalIn('settings', 'document.querySelector("[data-slot=hotkey-recorder][data-kind=capture] [role=alert]")?.textContent ?? null');
  assert.equal(await errorLine(), null);

  // Another program holds Control+R with the modifier that Alt then moves to.
  const other = await holdChord('ctrl+mod3+r');
  t.after(() => other.stop());
  await run('xmodmap', ['-e', 'clear mod1', '-e', 'add mod3 = Alt_L Alt_R']);
  const lost = 'failed to register "Ctrl+Alt+R": the key combination is already taken by another program';
  await waitFor(async () => (await errorLine()) === lost, { message: 'the open tab did not show the lost hot key' });

  // The chord is free again and Alt goes back: the hot key is regained and the error goes.
  await other.stop();
  await restoreKeymap();
  await waitFor(async () => (await errorLine()) === null, { message: 'the open tab kept the error of a regained hot key' });
  await q.invoke('settings', 'hide_settings', {});
  await captureHotkeyWorks(q, 'ctrl+alt+r');
});

/** The shortcut the tray's menu item shows (dbusmenu's "shortcut"), as "Control+Alt+y"; null without one. */
async function trayShortcut(q, label) {
  const bus = (args) => run('gdbus', ['call', '--session', ...args]).then(({ stdout }) => stdout);
  const names = (await bus(['--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.ListNames'])).match(/:[0-9.]+/g) ?? [];
  for (const name of names) {
    const pid = await bus(['--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', name]).catch(() => '');
    if (!pid.includes(`uint32 ${q.pid},`)) continue;
    const layout = await bus(['--dest', name, '--object-path', '/org/ayatana/NotificationItem/main/Menu', '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]']).catch(() => '');
    // Each item prints as (id, {properties}, [children]); its properties hold the label.
    const item = layout.split(/\(\d+, \{/).find((text) => text.includes(`'label': <'${label}'>`));
    if (item === undefined) continue;
    const shortcut = /'shortcut': <\[\[([^\]]*)\]\]>/.exec(item);
    return shortcut ? shortcut[1].replaceAll("'", '').split(', ').join('+') : null;
  }
  throw new Error(`no tray menu item "${label}" of this instance on the session bus`);
}

// With a German layout the key labelled Y records "ctrl+alt+y", and that key
// is what then works: the field, the stored value and the tray name it so,
// while the key in the US Y position (labelled Z) does nothing.
test('on a German keyboard a recorded hot key is named and grabbed as the key labelled', { timeout: 180_000 }, async (t) => {
  await keepKeymap(t);
  await run('setxkbmap', ['-rules', 'evdev', '-model', 'pc105', '-layout', 'de', '-option', '']);
  const q = await launchWithHotkeys({ pages: ['settings'] });
  t.after(() => q.stop());

  await startRecording(q);
  // xdotool presses the key that types y on the layout in use: the German Y key.
  await xdotool('key', 'ctrl+alt+y');
  const stored = await waitFor(async () => {
    const hotkey = (await readStoreFile(q.dirs, 'settings.json'))?.hotkey;
    return hotkey !== 'ctrl+alt+r' && hotkey;
  }, { message: 'the new hot key was not stored' });
  assert.equal(stored, 'ctrl+alt+y');
  await waitFor(async () => (await q.evalIn('settings', `${field}.value`)) === 'Ctrl+Alt+Y', {
    message: 'the field does not show Ctrl+Alt+Y',
  });
  await waitFor(async () => (await trayShortcut(q, 'Capture Now')) === 'Control+Alt+y', {
    message: 'the tray does not show Control+Alt+y',
  });

  await q.invoke('settings', 'hide_settings', {});
  const before = q.presses('capture');
  // The German Z key: not the hot key.
  await xdotool('key', 'ctrl+alt+z');
  await captureHotkeyWorks(q, 'ctrl+alt+y');
  assert.equal(q.presses('capture'), before + 1, 'the key labelled Z started a capture');

  // A switch back to the US layout moves the grab to the key labelled Y there.
  await run('setxkbmap', ['-rules', 'evdev', '-model', 'pc105', '-layout', 'us', '-option', '']);
  await waitFor(async () => {
    const presses = q.presses('capture');
    await xdotool('key', 'ctrl+alt+y');
    return waitFor(() => q.presses('capture') > presses, { timeoutMs: 1000 }).catch(() => false);
  }, { message: 'ctrl+alt+y did not follow the switch to the US layout' });
  await waitFor(() => q.windowVisible('Select region'), { message: 'the capture did not come up' });
  await q.invoke('overlay', 'cancel_capture');
});

// A dead key has no character of its own, and its position is another
// key's on a US keyboard: the recorder names it by its accent as the shell
// does. On a German keyboard the key beside ß records "ctrl+alt+dead_acute"
// (not "equal", which is Shift+0 there), the field, the stored value and
// the tray name it so, and that key works while Ctrl+Alt+0 does not; the
// French ^ and the US-international ' record the same way.
test('a dead key records as the key that has that accent, and that key is the hot key', { timeout: 300_000 }, async (t) => {
  await keepKeymap(t);
  const layout = (name, ...variant) =>
    run('setxkbmap', ['-rules', 'evdev', '-model', 'pc105', '-layout', name, ...variant, '-option', '']);
  await layout('de');
  const q = await launchWithHotkeys({ pages: ['settings'] });
  t.after(() => q.stop());

  // Records a dead key pressed for real (xdotool presses the key that has
  // the keysym on the layout in use) and gives the stored accelerator.
  let xid;
  let previous = 'ctrl+alt+r';
  const record = async (chord) => {
    xid = await startRecording(q, xid);
    await xdotool('key', chord);
    const stored = await waitFor(async () => {
      const hotkey = (await readStoreFile(q.dirs, 'settings.json'))?.hotkey;
      return hotkey !== previous && hotkey;
    }, { message: `${chord} was not stored` });
    await waitFor(() => q.evalIn('settings', `${field}.dataset.recording === undefined`), { message: 'recording did not end' });
    previous = stored;
    return stored;
  };

  assert.equal(await record('ctrl+alt+dead_acute'), 'ctrl+alt+dead_acute');
  await waitFor(async () => (await q.evalIn('settings', `${field}.value`)) === 'Ctrl+Alt+´', {
    message: 'the field does not show Ctrl+Alt+´',
  });
  await waitFor(async () => (await trayShortcut(q, 'Capture Now')) === 'Control+Alt+dead_acute', {
    message: 'the tray does not show Control+Alt+dead_acute',
  });
  assert.deepEqual(await q.invoke('settings', 'hotkey_status'), { capture: null, compose: null });
  await q.invoke('settings', 'hide_settings', {});
  const before = q.presses('capture');
  // Where "=" is on this keyboard: not the hot key.
  await xdotool('key', 'ctrl+alt+0');
  await captureHotkeyWorks(q, 'ctrl+alt+dead_acute');
  assert.equal(q.presses('capture'), before + 1, 'Ctrl+Alt+0 started a capture');

  // French ^, then US-international ': once refused as needing AltGr.
  await layout('fr');
  assert.equal(await record('ctrl+alt+dead_circumflex'), 'ctrl+alt+dead_circumflex');
  await waitFor(async () => (await q.evalIn('settings', `${field}.value`)) === 'Ctrl+Alt+^', {
    message: 'the field does not show Ctrl+Alt+^',
  });
  assert.deepEqual(await q.invoke('settings', 'hotkey_status'), { capture: null, compose: null });
  await q.invoke('settings', 'hide_settings', {});
  await captureHotkeyWorks(q, 'ctrl+alt+dead_circumflex');

  await layout('us', '-variant', 'intl');
  assert.equal(await record('ctrl+alt+dead_acute'), 'ctrl+alt+dead_acute');
  assert.deepEqual(await q.invoke('settings', 'hotkey_status'), { capture: null, compose: null });
  await q.invoke('settings', 'hide_settings', {});
  await captureHotkeyWorks(q, 'ctrl+alt+dead_acute');
});

// A combination another program holds never reaches the recorder: the
// field says why, like a refused suggestion; showing Settings again clears
// a refusal while the old key works.
test('recording a combination another program holds says why, until Settings is shown again', { timeout: 180_000 }, async (t) => {
  await buildClient();
  t.after(removeClient);
  const q = await launchWithHotkeys({ pages: ['settings'] });
  t.after(() => q.stop());
  const other = await holdChord('ctrl+alt+t');
  t.after(() => other.stop());

  await startRecording(q);
  await xdotool('key', 'ctrl+alt+t');
  const errorLine = () =>
    q.evalIn('settings', 'document.querySelector("[data-slot=hotkey-recorder][data-kind=capture] [role=alert]")?.textContent ?? null');
  const taken = 'failed to register "Ctrl+Alt+T": the key combination is already taken by another program';
  await waitFor(async () => (await errorLine()) === taken, { message: 'the field did not say the combination is taken' });
  await waitFor(() => q.evalIn('settings', `${field}.dataset.recording === undefined`), { message: 'recording did not end' });
  assert.equal((await readStoreFile(q.dirs, 'settings.json'))?.hotkey, undefined);

  // Closed and opened again: the old key works, and the refusal is gone.
  await q.invoke('settings', 'hide_settings', {});
  await captureHotkeyWorks(q, 'ctrl+alt+r');
  await q.invoke('popup', 'open_settings', {});
  await waitFor(async () => (await errorLine()) === null, { message: 'the refusal was still shown' });
});

test('this build offers Paste back and names the machine "this computer"', { timeout: 120_000 }, async (t) => {
  const q = await launchWithHotkeys({ pages: ['settings'] });
  t.after(() => q.stop());

  await q.invoke('popup', 'open_settings', {});
  const xid = await waitFor(async () => (await q.settingsWindows())[0], {
    message: 'Settings did not open',
  });
  // The platform check runs on the real web view's user agent.
  const pasteBack =
    '[...document.querySelectorAll("label")].find((l) => l.textContent.includes("Paste the reply into the previous app"))';
  await waitFor(() => q.evalIn('settings', `!!${pasteBack}`), {
    timeoutMs: 30000,
    message: 'the General tab shows no Paste back row',
  });
  await clickElement(q, 'settings', xid, `${pasteBack}.querySelector("[role=checkbox]")`);
  await waitFor(async () => (await readStoreFile(q.dirs, 'settings.json'))?.pasteOnCopy === false, {
    message: 'turning Paste back off was not stored',
  });

  await clickElement(q, 'settings', xid, tabNamed('Writing'));
  await waitFor(() => q.evalIn('settings', 'document.body.innerText.includes("Stays on this computer")'), {
    message: 'the Writing tab does not say "this computer"',
  });
  assert.equal(await q.evalIn('settings', 'document.body.innerText.includes("this Mac")'), false);
});

test('tones and samples never synced stay after signing in to an account whose rows are empty', { timeout: 180_000 }, async (t) => {
  const fixtures = await startFixtures();
  t.after(() => fixtures.stop());
  const TONE = { id: '5d0f8b2e-3c1a-4e6b-9f7d-2a1b3c4d5e6f', name: 'Blunt', instructions: 'Short sentences.' };
  const q = await launchWithHotkeys({
    settings: { ...ONBOARDED, customTones: [TONE], tone: `custom:${TONE.id}`, voiceSamples: ['Local one'] },
    pages: ['settings', 'popup'],
  });
  t.after(() => q.stop());
  await signIn(q, fixtures.auth);
  fixtures.auth.setRows('custom_tones', [{ tones: [] }]);
  fixtures.auth.setRows('voice_samples', [{ samples: [] }]);

  await q.invoke('popup', 'open_settings', {});
  const xid = await waitFor(async () => (await q.settingsWindows())[0], { message: 'Settings did not open' });
  await waitFor(() => q.evalIn('settings', `!!${tabNamed('Writing')}`), { message: 'the Settings tabs did not show' });
  await clickElement(q, 'settings', xid, tabNamed('Writing'));
  await waitFor(
    () =>
      fixtures.auth.requestsTo('/rest/v1/custom_tones').length > 0 && fixtures.auth.requestsTo('/rest/v1/voice_samples').length > 0,
    { message: 'the Writing tab read no account rows' },
  );
  // Time for a save of the empty lists to land.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const stored = await readStoreFile(q.dirs, 'settings.json');
  assert.deepEqual([stored.customTones, stored.voiceSamples], [[TONE], ['Local one']]);
  assert.equal(await q.evalIn('settings', 'document.querySelector("input[aria-label=\'Tone name\']")?.value ?? null'), 'Blunt');
  assert.equal(await q.evalIn('settings', 'document.querySelector("textarea[aria-label=\'Voice sample\']")?.value ?? null'), 'Local one');
  // The popup's tone menu still shows the chosen tone.
  await waitFor(async () => /Blunt/.test(await q.evalIn('popup', 'document.querySelector("[data-slot=tone-trigger]")?.textContent ?? ""')), {
    message: "the popup's tone menu lost the tone",
  });
});

const FORMAL = { id: '0c9a4f7e-52d1-4b3a-8e6f-1d2c3b4a5f6e', name: 'Formal', instructions: 'Full sentences.' };

test('a tone and a sample added signed out join the ones the account already holds on signing in', { timeout: 180_000 }, async (t) => {
  const fixtures = await startFixtures();
  t.after(() => fixtures.stop());
  const q = await launchWithHotkeys({ pages: ['settings', 'popup'] });
  t.after(() => q.stop());

  // Signed out, typed for real into the Writing tab.
  const xid = await openWriting(q);
  await clickElement(q, 'settings', xid, button('Add tone'));
  await xdotool('type', '--delay', '20', 'Blunt');
  await clickElement(q, 'settings', xid, `${fields('Tone instructions')}[0]`);
  await xdotool('type', '--delay', '20', 'Short sentences.');
  await clickElement(q, 'settings', xid, button('Add sample'));
  await xdotool('type', '--delay', '20', 'Running late, 10 min');
  await clickElement(q, 'settings', xid, 'document.getElementById("voice-heading")');
  const local = await waitFor(
    async () => {
      const stored = await readStoreFile(q.dirs, 'settings.json');
      return stored?.customTones?.length === 1 && stored.voiceSamples?.length === 1 ? stored : null;
    },
    { message: 'the tone and the sample were not saved' },
  );
  const blunt = local.customTones[0];
  assert.deepEqual([blunt.name, blunt.instructions, local.voiceSamples], ['Blunt', 'Short sentences.', ['Running late, 10 min']]);
  await waitFor(() => saysNotSynced(q), { message: 'the tab did not say the lists are not synced' });
  // Chosen in the popup's tone menu.
  await storeSet(q, 'popup', 'settings.json', 'tone', `custom:${blunt.id}`);

  // The account already holds a tone and a sample made on another computer.
  fixtures.auth.setRows('custom_tones', [{ tones: [FORMAL] }]);
  fixtures.auth.setRows('voice_samples', [{ samples: ['From the other computer'] }]);
  await signIn(q, fixtures.auth);
  await reopenWriting(q, xid);

  const tones = [FORMAL, blunt];
  const samples = ['From the other computer', 'Running late, 10 min'];
  await waitFor(
    () => same(rowOf(fixtures.auth, 'custom_tones', 'tones'), tones) && same(rowOf(fixtures.auth, 'voice_samples', 'samples'), samples),
    { message: 'the account did not receive both lists' },
  ).catch(async (error) => {
    const stored = await readStoreFile(q.dirs, 'settings.json');
    throw new Error(`${error.message}; settings hold ${JSON.stringify([stored.customTones, stored.voiceSamples])}`);
  });
  const stored = await readStoreFile(q.dirs, 'settings.json');
  assert.deepEqual([stored.customTones, stored.voiceSamples, stored.tone], [tones, samples, `custom:${blunt.id}`]);
  // Each list's section applies its own sync's answer, so either may be shown first.
  await waitFor(async () => same(await shownValues(q, 'Voice sample'), samples), { message: 'the tab does not show both samples' });
  await waitFor(async () => same(await shownValues(q, 'Tone name'), ['Formal', 'Blunt']), { message: 'the tab does not show both tones' });
  await waitFor(async () => !(await saysNotSynced(q)), { message: 'the tab still says the lists are not synced' });
  await waitFor(async () => /Blunt/.test(await q.evalIn('popup', 'document.querySelector("[data-slot=tone-trigger]")?.textContent ?? ""')), {
    message: "the popup's tone menu lost the tone",
  });
});

test('an edit the account refused is sent again when the Writing tab opens next, not overwritten', { timeout: 180_000 }, async (t) => {
  const fixtures = await startFixtures();
  t.after(() => fixtures.stop());
  const SAMPLES = ['Sounds good, see you at 3', 'Thanks, talk soon'];
  fixtures.auth.setRows('custom_tones', [{ tones: [FORMAL] }]);
  fixtures.auth.setRows('voice_samples', [{ samples: SAMPLES }]);
  const q = await launchWithHotkeys({ pages: ['settings', 'popup'] });
  t.after(() => q.stop());
  await signIn(q, fixtures.auth);

  const xid = await openWriting(q);
  await waitFor(async () => same(await shownValues(q, 'Voice sample'), SAMPLES), { message: "the tab did not show the account's lists" });

  // The account stops taking writes: the edit and the removal stay on this computer.
  fixtures.auth.refuseWrites(503);
  await clickElement(q, 'settings', xid, `${fields('Tone instructions')}[0]`);
  await xdotool('key', 'ctrl+a');
  await xdotool('type', '--delay', '20', 'Stiffer still.');
  // Leaving the field saves it (a remove button keeps the focus where it is).
  await clickElement(q, 'settings', xid, 'document.getElementById("tone-heading")');
  await clickElement(q, 'settings', xid, `${fields('Remove sample')}[1]`);
  const edited = { ...FORMAL, instructions: 'Stiffer still.' };
  const expected = [[edited], [SAMPLES[0]]];
  await waitFor(
    async () => {
      const stored = await readStoreFile(q.dirs, 'settings.json');
      return same([stored?.customTones, stored?.voiceSamples], expected);
    },
    { message: 'the edit was not saved on this computer' },
  );
  await waitFor(() => saysNotSynced(q), { message: 'the tab did not say the edit is not synced' });
  const rows = () => [rowOf(fixtures.auth, 'custom_tones', 'tones'), rowOf(fixtures.auth, 'voice_samples', 'samples')];
  assert.deepEqual(rows(), [[FORMAL], SAMPLES]);

  // Writes are taken again: the next opening of the tab sends the edit instead of pulling the old lists over it.
  fixtures.auth.refuseWrites(null);
  await reopenWriting(q, xid);
  await waitFor(() => same(rows(), expected), { message: 'the account did not receive the edit' }).catch(async (error) => {
    const stored = await readStoreFile(q.dirs, 'settings.json');
    throw new Error(`${error.message}; settings hold ${JSON.stringify([stored.customTones, stored.voiceSamples])}`);
  });
  // Marked synced once the account's answer is in.
  await waitFor(async () => {
    const stored = await readStoreFile(q.dirs, 'settings.json');
    return stored.customTonesSynced === true && stored.voiceSamplesSynced === true;
  }, { message: 'the lists were not marked synced' });
  const stored = await readStoreFile(q.dirs, 'settings.json');
  assert.deepEqual([stored.customTones, stored.voiceSamples], expected);
  await waitFor(async () => same(await shownValues(q, 'Tone instructions'), ['Stiffer still.']), {
    message: 'the tab does not show the edit',
  });
  assert.deepEqual(await shownValues(q, 'Voice sample'), [SAMPLES[0]]);
  assert.equal(await saysNotSynced(q), false);
});
