// The local stand-ins of the generation service and the sign-in backend,
// started where the test build's pages expect them (apps/desktop/web/.env.e2e),
// and a signed-in session planted the way the pages keep one.
import fs from 'node:fs';
import path from 'node:path';

import { startAuthFixture } from '../../fixtures/auth/server.mjs';
import { startServiceFixture } from '../../fixtures/service/server.mjs';
import { repoRoot } from './quillory.mjs';
import { storeSet } from './pages.mjs';

function e2eSettings() {
  const text = fs.readFileSync(path.join(repoRoot, 'apps/desktop/web/.env.e2e'), 'utf8');
  const settings = {};
  for (const line of text.split('\n')) {
    const match = /^([A-Z0-9_]+)=(.*)$/.exec(line.trim());
    if (match) settings[match[1]] = match[2];
  }
  return settings;
}

const settings = e2eSettings();
const portOf = (origin) => Number(new URL(origin).port);

export const SESSION_KEY = `jx-auth-${settings.VITE_AUTH_PROJECT_REF}`;

/** Both stand-ins on the test build's ports; close them with `stop()`. */
export async function startFixtures() {
  const service = await startServiceFixture({ port: portOf(settings.VITE_API_ORIGIN) });
  let auth;
  try {
    auth = await startAuthFixture({
      port: portOf(settings.VITE_AUTH_ORIGIN),
      publishableKey: settings.VITE_AUTH_PUBLISHABLE_KEY,
    });
  } catch (error) {
    await service.close();
    throw error;
  }
  return { service, auth, stop: () => Promise.all([service.close(), auth.close()]) };
}

/**
 * Signs the running program in with a fresh fixture session (of `owner`,
 * the stand-in's first user unless named; any earlier session is replaced, as
 * signing out and in again leaves it): the secret goes
 * to the keychain through the shell and "auth.json" gets the marker pointing
 * at it, as a finished sign-in leaves them.
 */
export async function signIn(quillory, auth, window = 'popup', owner = auth.user) {
  const session = auth.issueSession(owner);
  await quillory.invoke(window, 'auth_secret_set', { key: SESSION_KEY, value: JSON.stringify(session) });
  await storeSet(quillory, window, 'auth.json', SESSION_KEY, `keychain:v1:${crypto.randomUUID()}`);
  return session;
}
