// Sign-in with Google run for real inside the program: the Account tab's
// button asks the shell's URL opener for the sign-in address, the desktop's
// default browser (a script here, chosen the way a desktop chooses one)
// follows the local sign-in backend's redirect to the loopback receiver, and
// the page exchanges the code, with its SHA-256 challenge, across origins.
// The address shows, the secret sits in the keyring and "auth.json" keeps
// only a marker.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { installBrowser } from './lib/browser.mjs';
import { SESSION_KEY, startFixtures } from './lib/fixtures.mjs';
import { clickElement } from './lib/pages.mjs';
import { ONBOARDED, launch, makeDirs, readStoreFile, removeDirs, waitFor } from './lib/quillory.mjs';

const run = promisify(execFile);
const slow = { timeout: 180_000 };
const KEYRING_SERVICE = 'com.quillory.app.auth';

let fixtures;
before(async () => {
  fixtures = await startFixtures();
});
after(() => fixtures?.stop());

async function keyringSecret(account) {
  try {
    const { stdout } = await run('secret-tool', ['lookup', 'service', KEYRING_SERVICE, 'account', account]);
    return stdout;
  } catch {
    return null;
  }
}

test('"Continue with Google" signs in through the default browser and the loopback receiver', slow, async (t) => {
  const dirs = await makeDirs();
  t.after(() => removeDirs(dirs));
  const browsed = await installBrowser(dirs);
  await run('secret-tool', ['clear', 'service', KEYRING_SERVICE, 'account', SESSION_KEY]).catch(() => {});
  fixtures.auth.requests.length = 0;

  const q = await launch({ dirs, settings: ONBOARDED });
  t.after(() => q.stop());
  // The tab asked for reaches a page that listens: one that has drawn its tabs.
  await waitFor(() => q.evalIn('settings', 'document.querySelectorAll("[role=tab]").length > 0'), {
    message: 'the Settings page did not draw its tabs',
  });
  await q.invoke('popup', 'open_settings', { tab: 'account' });
  const xid = await waitFor(async () => (await q.settingsWindows())[0], { message: 'Settings did not open' });
  const button = '[...document.querySelectorAll("button")].find((b) => b.textContent.includes("Continue with Google"))';
  await waitFor(() => q.evalIn('settings', `!!${button}`), { message: 'the Account tab shows no sign-in button' });
  await clickElement(q, 'settings', xid, button);

  const email = await waitFor(
    () => q.evalIn('settings', 'document.querySelector("[data-slot=account-email]")?.textContent ?? null'),
    { message: 'the Account tab does not show the signed-in address' },
  ).catch(async (error) => {
    const shown = await q.evalIn('settings', 'document.querySelector("[data-testid=account-tab]")?.innerText');
    throw new Error(`${error.message}; it shows: ${JSON.stringify(shown)}`);
  });
  assert.equal(email, fixtures.auth.user.email);

  // The browser was handed the backend's sign-in address with a SHA-256
  // challenge, and landed on the receiver's page.
  const [opened, landed] = await browsed();
  const authorize = new URL(opened.opened);
  assert.equal(`${authorize.origin}${authorize.pathname}`, `${fixtures.auth.url}/auth/v1/authorize`);
  assert.equal(authorize.searchParams.get('code_challenge_method')?.toLowerCase(), 's256');
  assert.match(authorize.searchParams.get('redirect_to'), /^http:\/\/127\.0\.0\.1:5173[789]$/);
  assert.equal(landed.status, 200);
  assert.match(landed.landed, /^http:\/\/127\.0\.0\.1:5173[789]\/\?code=/);
  assert.match(landed.page, /You're signed in/);
  // The code went back with a verifier matching the challenge (the backend checks it), from the app's origin.
  const [exchange] = fixtures.auth.requestsTo('/auth/v1/token');
  assert.equal(exchange.query.grant_type, 'pkce');
  assert.equal(exchange.headers.origin, 'quillory://localhost');

  // The secret is in the keyring; "auth.json" holds one marker and nothing else.
  const secret = JSON.parse(await waitFor(() => keyringSecret(SESSION_KEY), { message: 'no session in the keyring' }));
  assert.equal(secret.user.email, fixtures.auth.user.email);
  assert.ok(fixtures.auth.isActive(secret.access_token));
  const stored = await waitFor(() => readStoreFile(dirs, 'auth.json'), { message: 'auth.json was not written' });
  assert.deepEqual(Object.keys(stored), [SESSION_KEY]);
  assert.match(stored[SESSION_KEY], /^keychain:v1:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
});
