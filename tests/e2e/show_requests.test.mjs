// Why a window was shown reaches its page even when the page is not
// listening yet: asked for the moment the program starts, while the pages
// still load, or while they load again after their web process ended.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ONBOARDED, launch, waitFor, webProcesses } from './lib/quillory.mjs';

const slow = { timeout: 120_000 };

const selectedTab = '(() => document.querySelector("[role=tab][aria-selected=true]")?.textContent ?? null)()';

for (const c of [
  { name: "Settings' Account tab", args: { tab: 'account' }, shows: 'Account', view: null },
  {
    name: "What's New",
    args: { tab: 'about', aboutView: 'whats-new' },
    shows: 'About',
    // The What's New view lists the version's notes in place of the overview and its version line.
    view: '!!document.querySelector("[data-testid=about-tab] li") && !document.querySelector("[data-slot=app-version]")',
  },
]) {
  test(`${c.name} asked for the moment the program starts is what Settings shows`, slow, async (t) => {
    const q = await launch({ settings: ONBOARDED });
    t.after(() => q.stop());
    // The automation socket opens right after setup, while the pages load.
    await q.invoke('popup', 'open_settings', c.args);

    await q.waitForPage('settings');
    await waitFor(async () => (await q.evalIn('settings', selectedTab)) !== null, {
      message: 'the Settings tabs did not show',
    });
    // A hand-over lands a moment after the page has drawn its first tab.
    await waitFor(async () => (await q.evalIn('settings', selectedTab))?.includes(c.shows), {
      timeoutMs: 10_000,
      message: `Settings does not show its ${c.shows} tab`,
    });
    if (c.view) assert.equal(await q.evalIn('settings', c.view), true, 'the About tab does not show What’s New');
  });
}

test('the terms step asked for while the pages load again after a crash is what Onboarding shows', slow, async (t) => {
  const q = await launch({ settings: ONBOARDED });
  t.after(() => q.stop());
  await q.waitForPage('onboarding');
  const [pid] = await webProcesses(q.pid);
  assert.ok(pid, 'no web process found');
  process.kill(pid, 'SIGKILL');
  await waitFor(async () => !(await webProcesses(q.pid)).includes(pid), { message: 'the web process did not end' });
  // The pages are on their way back; Onboarding (finished before) would start at its welcome step.
  await q.invoke('popup', 'open_terms_onboarding', {});

  await q.waitForPage('onboarding');
  await waitFor(() => q.evalIn('onboarding', '!!document.querySelector("#accept-terms")'), {
    message: 'Onboarding does not show its terms step',
  });
});
