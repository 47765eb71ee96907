// First run in the real program: the onboarding window comes up by itself,
// the terms are accepted with real clicks, the welcome shows the hot keys,
// sign-in is skipped, and the window goes away with onboarding recorded as
// done, after which a capture is no longer held back by the terms.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { clickElement } from './lib/pages.mjs';
import { launch, readStoreFile, TERMS_VERSION, waitFor } from './lib/quillory.mjs';

const TITLE = 'Welcome to Quillory';
const primary = 'document.querySelector("[data-testid=primary]")';

test('a first run goes through the terms, the welcome and a skipped sign-in', { timeout: 120_000 }, async (t) => {
  const q = await launch();
  t.after(() => q.stop());
  await waitFor(() => q.windowVisible(TITLE), { message: 'onboarding did not open on a first run' });
  await q.waitForPage('onboarding');
  const [xid] = await q.findWindows(TITLE, { onlyVisible: true });
  const label = () => q.evalIn('onboarding', `${primary}?.textContent?.trim() ?? null`);
  const disabled = () => q.evalIn('onboarding', `${primary}?.disabled ?? null`);

  await waitFor(async () => (await label()) === 'Continue', { message: 'the terms step did not show' });
  assert.equal(await disabled(), true, 'Continue must wait for the terms to be ticked');
  await clickElement(q, 'onboarding', xid, 'document.querySelector("[role=checkbox]")');
  await waitFor(async () => (await disabled()) === false, { message: 'ticking the terms did not enable Continue' });
  await clickElement(q, 'onboarding', xid, primary);

  await waitFor(() => q.evalIn('onboarding', 'document.querySelector("[data-testid=welcome-shortcuts]")?.innerText ?? null'), {
    message: 'the welcome step did not show',
  });
  const shortcuts = await q.evalIn('onboarding', 'document.querySelector("[data-testid=welcome-shortcuts]").innerText');
  assert.match(shortcuts, /Ctrl\+Alt\+R/);
  assert.match(shortcuts, /Ctrl\+Alt\+E/);
  await clickElement(q, 'onboarding', xid, primary);

  await waitFor(async () => (await label()) === 'Skip', { message: 'the sign-in step did not show' });
  await clickElement(q, 'onboarding', xid, primary);
  await waitFor(async () => !(await q.windowVisible(TITLE)), { message: 'onboarding did not hide when done' });

  const settings = await waitFor(async () => {
    const stored = await readStoreFile(q.dirs, 'settings.json');
    return stored?.onboardingCompleted === true ? stored : null;
  }, { message: 'onboarding was not recorded as completed' });
  assert.equal(settings.acceptedTermsVersion, TERMS_VERSION);

  // With the terms accepted, a capture starts instead of bringing the terms back.
  await q.waitForPage('overlay');
  await q.invoke('popup', 'start_capture_cmd', {});
  await waitFor(() => q.windowVisible('Select region'), { message: 'the capture did not start' });
  assert.equal(await q.windowVisible(TITLE), false);
  await q.invoke('overlay', 'cancel_capture');
});
