// The pages' website data store lives in the app's data directory and is the
// same store after a restart, not a fresh private one each launch.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { ONBOARDED, launch, makeDirs, removeDirs, waitFor } from './lib/quillory.mjs';

const slow = { timeout: 120_000 };

// The store's salt: written once when the store is made, read again by every
// later launch that keeps the store.
async function storeSalt(webkitDir) {
  return fs.readFile(path.join(webkitDir, 'storage', 'salt')).catch(() => undefined);
}

test('the website data store is kept in the data directory across a restart', slow, async (t) => {
  const dirs = await makeDirs();
  t.after(() => removeDirs(dirs));
  const webkitDir = path.join(dirs.dataDir, 'webkit');

  const first = await launch({ dirs, settings: ONBOARDED });
  let salt;
  try {
    await first.waitForPage('settings');
    salt = await waitFor(() => storeSalt(webkitDir), { timeoutMs: 20000, message: `no website data store in ${webkitDir}` });
  } finally {
    await first.stop();
  }

  const second = await launch({ dirs, settings: ONBOARDED });
  try {
    await second.waitForPage('settings');
    await second.waitForPage('history');
    assert.deepEqual(await storeSalt(webkitDir), salt, 'the store was made anew');
  } finally {
    await second.stop();
  }
});
