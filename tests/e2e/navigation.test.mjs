// The guard that keeps every web view on the app's own pages: a page that
// tries to leave by itself (a new location, window.open) stays where it is
// and opens nothing, a click on an https link goes to the default browser
// (a script here, see lib/browser.mjs), and a click on an http link goes
// nowhere.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { installBrowser } from './lib/browser.mjs';
import { clickElement } from './lib/pages.mjs';
import { ONBOARDED, launch, makeDirs, removeDirs, waitFor } from './lib/quillory.mjs';

const slow = { timeout: 120_000 };
const PAGE = 'quillory://localhost/settings.html';

/** Puts a large link at the top left of the page, above everything else. */
const addLink = (id, href) => `(() => {
  const a = document.createElement('a');
  a.id = ${JSON.stringify(id)};
  a.href = ${JSON.stringify(href)};
  a.textContent = ${JSON.stringify(id)};
  a.style.cssText = 'position:fixed;left:8px;top:8px;z-index:2147483647;padding:24px;background:#fff;color:#000';
  document.body.append(a);
})()`;

test('pages cannot leave the app; only a clicked https link reaches the default browser', slow, async (t) => {
  const dirs = await makeDirs();
  t.after(() => removeDirs(dirs));
  const browsed = await installBrowser(dirs);
  const q = await launch({ dirs, settings: ONBOARDED });
  t.after(() => q.stop());
  await q.waitForPage('settings');
  await q.invoke('popup', 'open_settings', {});
  const xid = await waitFor(async () => (await q.settingsWindows())[0], { message: 'Settings did not open' });

  // Leaving by itself: a new location and a new window.
  const opened = await q.evalIn(
    'settings',
    `(() => { window.__stayed = true; const w = window.open('https://example.com/opened'); location.href = 'https://example.com/away'; return w === null; })()`,
  );
  assert.equal(opened, true, 'window.open gave the page a window');
  await sleep(2000);
  assert.equal(await q.evalIn('settings', 'location.href'), PAGE);
  assert.equal(await q.evalIn('settings', 'window.__stayed === true'), true, 'the page was replaced');
  assert.deepEqual(await browsed(), [], 'a page opened an address without a click');

  // Clicked with the real pointer: http goes nowhere, https to the browser.
  await q.evalIn('settings', addLink('plain-link', 'http://example.org/plain'));
  await clickElement(q, 'settings', xid, 'document.getElementById("plain-link")');
  await q.evalIn('settings', 'document.getElementById("plain-link").remove()');
  await q.evalIn('settings', addLink('secure-link', 'https://example.org/secure?x=1'));
  await clickElement(q, 'settings', xid, 'document.getElementById("secure-link")');
  await waitFor(async () => (await browsed()).length > 0, { message: 'the https link did not reach the browser' });
  await sleep(2000);
  assert.deepEqual(await browsed(), [{ opened: 'https://example.org/secure?x=1' }]);
  // The http click did arrive, and was turned away by the opener's scope.
  assert.match(await q.logText(), /link not opened: URL not allowed: "http:\/\/example\.org\/plain" is outside the scope/);
  assert.equal(await q.evalIn('settings', 'location.href'), PAGE);
  assert.equal(await q.evalIn('settings', 'window.__stayed === true'), true, 'the page was replaced');
});
