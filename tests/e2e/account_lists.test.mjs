// Custom tones and voice samples with two computers and two accounts, in the
// real program: an edit made after another computer added to the account
// keeps what it added, even when Settings was only hidden and shown again;
// signing in to another account never sends it the first account's tones or
// samples, and the first account's come back with it; a sign-in as another
// account, or a session that became another account's, never lets a request
// carry the first account's tone or samples; a tone whose name is
// deleted to be retyped is not deleted; tones that do not fit in a full
// account stay on this computer, and the tab keeps saying so; a write held by
// a slow link while another computer's row lands is merged again instead of
// replacing it; one damaged entry in settings.json deletes nothing.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { installBrowser } from './lib/browser.mjs';
import { signIn, startFixtures } from './lib/fixtures.mjs';
import { clickElement } from './lib/pages.mjs';
import { ONBOARDED, launchWithHotkeys, makeDirs, readStoreFile, removeDirs, waitFor, xdotool } from './lib/quillory.mjs';
import { button, fields, openWriting, reopenWriting, rowOf, same, shownValues } from './lib/writing.mjs';

const FORMAL = { id: '0c9a4f7e-52d1-4b3a-8e6f-1d2c3b4a5f6e', name: 'Formal', instructions: 'Full sentences.' };
const CASUAL = { id: '7d2e9b41-0a3c-4f5e-8b6d-9c1a2b3c4d5e', name: 'Casual', instructions: 'Loose and short.' };
const WORK = { id: '3b8f1c2d-4e5a-4b6c-9d7e-0f1a2b3c4d5e', name: 'Work', instructions: 'Crisp.' };

const rows = (auth, owner = auth.user) => [rowOf(auth, 'custom_tones', 'tones', owner), rowOf(auth, 'voice_samples', 'samples', owner)];
const stored = async (q) => {
  const settings = await readStoreFile(q.dirs, 'settings.json');
  return [settings?.customTones, settings?.voiceSamples];
};
const heading = 'document.getElementById("tone-heading")';

async function started(t, settings = ONBOARDED, { pages = ['settings', 'popup'], dirs } = {}) {
  const fixtures = await startFixtures();
  t.after(() => fixtures.stop());
  const q = await launchWithHotkeys({ settings, pages, dirs });
  t.after(() => q.stop());
  return { auth: fixtures.auth, service: fixtures.service, q };
}

test('an edit after Settings was hidden and shown keeps what another computer added meanwhile', { timeout: 180_000 }, async (t) => {
  const { auth, q } = await started(t);
  auth.setRows('custom_tones', [{ tones: [FORMAL] }]);
  auth.setRows('voice_samples', [{ samples: ['Sounds good'] }]);
  await signIn(q, auth);
  const xid = await openWriting(q);
  await waitFor(async () => same(await shownValues(q, 'Tone name'), ['Formal']), { message: "the account's tone did not show" });

  await q.invoke('settings', 'hide_settings');
  // Another computer adds a tone and a sample.
  auth.setRows('custom_tones', [{ tones: [FORMAL, CASUAL] }]);
  auth.setRows('voice_samples', [{ samples: ['Sounds good', 'On my way'] }]);
  // Shown again with no tab named, as the tray's Settings item does: still on Writing.
  await q.invoke('popup', 'open_settings', {});
  await waitFor(async () => same(await shownValues(q, 'Tone name'), ['Formal', 'Casual']), {
    message: 'showing Settings did not read the account again',
  });

  await clickElement(q, 'settings', xid, `${fields('Tone instructions')}[0]`);
  await xdotool('key', 'ctrl+a');
  await xdotool('type', '--delay', '20', 'Stiffer still.');
  await clickElement(q, 'settings', xid, heading);
  const expected = [[{ ...FORMAL, instructions: 'Stiffer still.' }, CASUAL], ['Sounds good', 'On my way']];
  await waitFor(() => same(rows(auth), expected), { message: 'the edit did not reach the account with both computers’ entries' }).catch(
    (error) => assert.fail(`${error.message}: the account holds ${JSON.stringify(rows(auth))}`),
  );
  await waitFor(async () => same(await stored(q), expected), { message: 'this computer does not hold both' });
});

test('signing in to another account shows its own lists only, and the first account gets its own back', { timeout: 180_000 }, async (t) => {
  const { auth, q } = await started(t);
  const A = [[FORMAL], ['Love you, see you tonight']];
  const B = [[WORK], ['Per my last email']];
  auth.setRows('custom_tones', [{ tones: A[0] }]);
  auth.setRows('voice_samples', [{ samples: A[1] }]);
  auth.setRows('custom_tones', [{ tones: B[0] }], auth.otherUser);
  auth.setRows('voice_samples', [{ samples: B[1] }], auth.otherUser);

  await signIn(q, auth);
  const xid = await openWriting(q);
  await waitFor(async () => same(await stored(q), A), { message: "account A's lists did not arrive" });

  await signIn(q, auth, 'popup', auth.otherUser);
  const readsBefore = auth.requests.length;
  await reopenWriting(q, xid);
  await waitFor(async () => same(await shownValues(q, 'Voice sample'), B[1]) && same(await shownValues(q, 'Tone name'), ['Work']), {
    message: "the tab does not show account B's lists alone",
  }).catch(async (error) => assert.fail(`${error.message}: it shows ${JSON.stringify(await shownValues(q, 'Voice sample'))}`));
  await waitFor(() => auth.requests.slice(readsBefore).filter((r) => r.path.startsWith('/rest/v1/')).length >= 2, {
    message: 'account B was not read',
  });
  // Time for any write to land.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.deepEqual(rows(auth, auth.otherUser), B);
  assert.deepEqual(rows(auth), A);
  assert.deepEqual(await stored(q), B);

  await signIn(q, auth);
  await reopenWriting(q, xid);
  await waitFor(async () => same(await shownValues(q, 'Voice sample'), A[1]) && same(await shownValues(q, 'Tone name'), ['Formal']), {
    message: "account A's lists did not come back",
  });
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.deepEqual(rows(auth), A);
  assert.deepEqual(rows(auth, auth.otherUser), B);
});

test('deleting the chosen tone’s name to retype it deletes nothing and keeps the choice', { timeout: 180_000 }, async (t) => {
  const { auth, q } = await started(t, { ...ONBOARDED, tone: `custom:${FORMAL.id}` });
  auth.setRows('custom_tones', [{ tones: [FORMAL, CASUAL] }]);
  await signIn(q, auth);
  const xid = await openWriting(q);
  await waitFor(async () => same(await shownValues(q, 'Tone name'), ['Formal', 'Casual']), { message: "the account's tones did not show" });

  await clickElement(q, 'settings', xid, `${fields('Tone name')}[0]`);
  await xdotool('key', 'ctrl+a', 'BackSpace');
  await clickElement(q, 'settings', xid, heading);
  // Another tone's name blanked, then the tab left.
  await clickElement(q, 'settings', xid, `${fields('Tone name')}[1]`);
  await xdotool('key', 'ctrl+a', 'BackSpace');
  await clickElement(q, 'settings', xid, heading);
  await reopenWriting(q, xid);
  await waitFor(async () => same(await shownValues(q, 'Tone name'), ['Formal', 'Casual']), { message: 'the blanked tones are gone' });
  const settings = await readStoreFile(q.dirs, 'settings.json');
  assert.deepEqual([settings.customTones, settings.tone], [[FORMAL, CASUAL], `custom:${FORMAL.id}`]);
  assert.deepEqual(rowOf(auth, 'custom_tones', 'tones'), [FORMAL, CASUAL]);
});

test('tones that do not fit in a full account stay on this computer, named, across edits and showings', { timeout: 180_000 }, async (t) => {
  const tone = (who, n) => ({ id: `00000000-0000-4000-8${who}00-${String(n).padStart(12, '0')}`, name: `${who === 1 ? 'Mine' : 'Theirs'} ${n}`, instructions: `Like ${n}.` });
  const mine = Array.from({ length: 20 }, (_, n) => tone(1, n));
  const theirs = Array.from({ length: 20 }, (_, n) => tone(2, n));
  const { auth, q } = await started(t, { ...ONBOARDED, customTones: mine, tone: `custom:${mine[3].id}` });
  auth.setRows('custom_tones', [{ tones: theirs }]);
  await signIn(q, auth);
  const xid = await openWriting(q);
  const note = 'Kept on this computer only, since 20 is the most tones your account can keep: Mine 0,';
  const saysKept = () => q.evalIn('settings', `document.body.innerText.includes(${JSON.stringify(note)})`);
  await waitFor(saysKept, { message: 'the tab does not say which tones stay here' });
  await waitFor(async () => (await readStoreFile(q.dirs, 'settings.json'))?.customTones?.length === 40, {
    message: 'this computer did not keep its 20 tones',
  });
  assert.deepEqual(rowOf(auth, 'custom_tones', 'tones'), theirs);

  await clickElement(q, 'settings', xid, `${fields('Tone instructions')}[25]`);
  await xdotool('key', 'End');
  await xdotool('type', '--delay', '20', ' More.');
  await clickElement(q, 'settings', xid, heading);
  await waitFor(async () => (await readStoreFile(q.dirs, 'settings.json'))?.customTones?.[25]?.instructions === 'Like 5. More.', {
    message: 'the edit of a tone kept here was not saved',
  });
  await q.invoke('settings', 'hide_settings');
  await q.invoke('popup', 'open_settings', {});
  await waitFor(saysKept, { message: 'the note went after an edit and a showing' });
  const settings = await readStoreFile(q.dirs, 'settings.json');
  assert.equal(settings.customTones.length, 40);
  assert.equal(settings.tone, `custom:${mine[3].id}`);
  assert.equal(rowOf(auth, 'custom_tones', 'tones').length, 20);
});

// Account A's tone (the chosen one) and sample, synced here through the Writing tab.
const A_LISTS = [[FORMAL], ['Love you, see you tonight']];

async function syncedAsA(t, options) {
  const fixture = await started(t, { ...ONBOARDED, tone: `custom:${FORMAL.id}` }, { pages: ['settings', 'popup', 'compose-history'], ...options });
  const { auth, q } = fixture;
  auth.setRows('custom_tones', [{ tones: A_LISTS[0] }]);
  auth.setRows('voice_samples', [{ samples: A_LISTS[1] }]);
  await signIn(q, auth);
  await openWriting(q);
  await waitFor(async () => same(await stored(q), A_LISTS), { message: "account A's lists did not arrive" });
  assert.equal((await readStoreFile(q.dirs, 'settings.json')).tone, `custom:${FORMAL.id}`);
  await q.invoke('settings', 'hide_settings');
  return fixture;
}

/** Polishes a draft in the compose popup with real keys; the request the service got. */
async function polish(q, service, draft, { tone } = {}) {
  const before = service.requestsTo('/v1/variations').length;
  await xdotool('key', 'ctrl+alt+e');
  await waitFor(() => q.windowVisible('Quillory'), { message: 'the compose popup did not open' });
  await waitFor(async () => (await q.evalIn('popup', 'document.activeElement?.tagName')) === 'TEXTAREA', {
    message: 'the composer did not get the focus',
  });
  if (tone !== undefined) await waitFor(async () => (await popupTone(q)) === tone, { message: `the popup's tone menu does not show ${tone}` });
  await xdotool('type', '--delay', '20', draft);
  await xdotool('key', 'Return');
  const request = await waitFor(() => service.requestsTo('/v1/variations')[before], { message: 'no request reached the service' });
  return request.json;
}

const popupTone = (q) => q.evalIn('popup', 'document.querySelector("[data-slot=tone-trigger]")?.textContent ?? null');

test('a request made once the session is another account’s carries none of the first account’s tone or samples', { timeout: 180_000 }, async (t) => {
  const { auth, service, q } = await syncedAsA(t);
  // The session turns into account B's without this page's sign-in flow, as another page's sign-in leaves it.
  await signIn(q, auth, 'popup', auth.otherUser);
  const body = await polish(q, service, 'running late, start without me');
  assert.equal(body.draft, 'running late, start without me');
  assert.deepEqual([body.voiceSamples, body.tone], [undefined, undefined], `account B's request carries ${JSON.stringify(body)}`);
  // Nothing of A's went to B's rows, and A's stay as they were.
  assert.deepEqual(rows(auth, auth.otherUser), [undefined, undefined]);
  assert.deepEqual(rows(auth), A_LISTS);
});

test('signing in as another account puts the first account’s tone and samples aside before any request', { timeout: 240_000 }, async (t) => {
  const dirs = await makeDirs();
  t.after(() => removeDirs(dirs));
  await installBrowser(dirs);
  const { auth, service, q } = await syncedAsA(t, { dirs });

  // Signed out of A, then in as B through the Account tab, the browser and the loopback receiver.
  await q.invoke('popup', 'open_settings', { tab: 'account' });
  const xid = await waitFor(async () => (await q.settingsWindows())[0], { message: 'Settings did not open' });
  await waitFor(() => q.evalIn('settings', `!!${button('Sign out')}`), { message: 'the Account tab shows no Sign out' });
  await clickElement(q, 'settings', xid, button('Sign out'));
  const google = '[...document.querySelectorAll("button")].find((b) => b.textContent.includes("Continue with Google"))';
  await waitFor(() => q.evalIn('settings', `!!${google}`), { message: 'the Account tab shows no sign-in button' });
  auth.nextSignInAs(auth.otherUser);
  await clickElement(q, 'settings', xid, google);
  await waitFor(
    async () => (await q.evalIn('settings', 'document.querySelector("[data-slot=account-email]")?.textContent ?? null')) === auth.otherUser.email,
    { message: 'the sign-in as B did not finish' },
  );

  // Without a visit to the Writing tab: this computer now holds B's lists (none yet), A's are kept aside for A.
  const settings = await readStoreFile(q.dirs, 'settings.json');
  assert.deepEqual([settings.customTones, settings.voiceSamples, settings.tone], [[], [], 'my-voice']);
  const aside = [settings.customTonesOtherAccounts, settings.voiceSamplesOtherAccounts].map((lists) => lists.map((a) => [a.userId, a.here]));
  assert.ok(same(aside, [[[auth.user.id, A_LISTS[0]]], [[auth.user.id, A_LISTS[1]]]]), `put aside: ${JSON.stringify(aside)}`);

  const body = await polish(q, service, 'see you at noon', { tone: 'My voice' });
  assert.deepEqual([body.voiceSamples, body.tone], [undefined, undefined], `account B's request carries ${JSON.stringify(body)}`);
  assert.deepEqual(rows(auth), A_LISTS);
});

test('an edit whose write is held while another computer adds a tone keeps both, here and in the account', { timeout: 180_000 }, async (t) => {
  const { auth, q } = await started(t);
  auth.setRows('custom_tones', [{ tones: [FORMAL] }]);
  await signIn(q, auth);
  const xid = await openWriting(q);
  await waitFor(async () => same(await shownValues(q, 'Tone name'), ['Formal']), { message: "the account's tone did not show" });

  auth.holdWrites();
  t.after(() => auth.releaseWrites());
  await clickElement(q, 'settings', xid, `${fields('Tone instructions')}[0]`);
  await xdotool('key', 'ctrl+a');
  await xdotool('type', '--delay', '20', 'Stiffer still.');
  await clickElement(q, 'settings', xid, heading);
  await waitFor(() => auth.heldWrites() === 1, { message: 'the edit was not written' });
  // Another computer's row lands while this one's write is on its way.
  auth.setRows('custom_tones', [{ tones: [FORMAL, CASUAL] }]);
  auth.releaseWrites();

  const expected = [{ ...FORMAL, instructions: 'Stiffer still.' }, CASUAL];
  await waitFor(() => same(rowOf(auth, 'custom_tones', 'tones'), expected), { message: 'the held write replaced the other computer’s row' }).catch(
    (error) => assert.fail(`${error.message}: the account holds ${JSON.stringify(rowOf(auth, 'custom_tones', 'tones'))}`),
  );
  await waitFor(async () => same((await readStoreFile(q.dirs, 'settings.json'))?.customTones, expected), {
    message: 'this computer does not hold both',
  });
  await waitFor(async () => same(await shownValues(q, 'Tone name'), ['Formal', 'Casual']), { message: 'the tab does not show both' });
});

test('one damaged tone and one damaged sample in settings.json delete nothing: the tab, the file, the account and the choice keep them', { timeout: 180_000 }, async (t) => {
  const samples = ['Sounds good', 'On my way'];
  const fixtures = await startFixtures();
  t.after(() => fixtures.stop());
  const { auth } = fixtures;
  // Synced with the account before: then one tone lost its id and one sample became null.
  const q = await launchWithHotkeys({
    settings: {
      ...ONBOARDED,
      tone: `custom:${CASUAL.id}`,
      customTones: [FORMAL, { name: CASUAL.name, instructions: CASUAL.instructions }],
      customTonesSynced: true,
      customTonesInAccount: { userId: auth.user.id, list: [FORMAL, CASUAL] },
      voiceSamples: ['Sounds good', null],
      voiceSamplesSynced: true,
      voiceSamplesInAccount: { userId: auth.user.id, list: samples },
    },
    pages: ['settings', 'popup'],
  });
  t.after(() => q.stop());
  auth.setRows('custom_tones', [{ tones: [FORMAL, CASUAL] }]);
  auth.setRows('voice_samples', [{ samples }]);
  await signIn(q, auth);
  await openWriting(q);
  await waitFor(async () => same(await shownValues(q, 'Tone name'), ['Formal', 'Casual']), { message: 'the tab does not show both tones' });
  await waitFor(async () => same(await shownValues(q, 'Voice sample'), samples), { message: 'the tab does not show both samples' });
  await waitFor(() => auth.requests.filter((r) => r.path.startsWith('/rest/v1/')).length >= 2, { message: 'the account was not read' });
  // Time for any write to land.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.deepEqual(rows(auth), [[FORMAL, CASUAL], samples]);
  const settings = await readStoreFile(q.dirs, 'settings.json');
  assert.deepEqual([settings.customTones, settings.voiceSamples, settings.tone], [[FORMAL, CASUAL], samples, `custom:${CASUAL.id}`]);
});
