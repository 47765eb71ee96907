// The events an earlier run left on disk, as the ingestion stand-in takes
// them: one line of a shape the service refuses (an older client's, a hand
// edit) must not take the good events sent with it; it alone is dropped.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { eventProblem, startAnalyticsFixture } from '../fixtures/analytics/server.mjs';
import { launch, makeDirs, ONBOARDED, removeDirs, VERSION, waitFor } from './lib/quillory.mjs';

const slow = { timeout: 120_000 };
const KEY = 'A-EU-0123456789';

function savedEvent(name) {
  return {
    timestamp: '2026-01-01T00:00:00.000Z',
    sessionId: '1767225600000000001',
    eventName: name,
    systemProps: {
      isDebug: false,
      locale: 'en-US',
      osName: 'Debian GNU/Linux',
      osVersion: '12',
      appVersion: VERSION,
      sdkVersion: 'quillory-shell@1',
    },
  };
}

test('a saved event the service would refuse is dropped alone, and the rest are sent', slow, async (t) => {
  const service = await startAnalyticsFixture({ appKey: KEY });
  t.after(() => service.close());
  const dirs = await makeDirs();
  t.after(() => removeDirs(dirs));

  const refused = { ...savedEvent('refused'), props: { additive: true } };
  // The stand-in refuses it, and with it every batch it is in.
  assert.notEqual(eventProblem(refused), null);
  const queueFile = path.join(dirs.dataDir, 'analytics-queue.jsonl');
  await fs.mkdir(dirs.dataDir, { recursive: true });
  const lines = [savedEvent('saved_1'), refused, { ...savedEvent('saved_2'), props: { capture_count: 2 } }];
  await fs.writeFile(queueFile, lines.map((line) => `${JSON.stringify(line)}\n`).join(''));

  const q = await launch({
    dirs,
    settings: ONBOARDED,
    env: { QY_TEST_ANALYTICS_KEY: KEY, QY_TEST_ANALYTICS_HOST: service.url, QY_TEST_ANALYTICS_FLUSH_MS: 100 },
  });
  t.after(() => q.stop());
  const names = (await service.waitForEvents(3)).map((event) => event.eventName);
  assert.deepEqual(names.slice(0, 2), ['saved_1', 'saved_2']);
  assert.ok(names.includes('app_started'), JSON.stringify(names));
  assert.ok(!names.includes('refused'), JSON.stringify(names));
  assert.deepEqual(service.rejected.map((rejected) => rejected.problem), []);
  // Sent, the saved events leave the file; the refused one goes with them.
  await waitFor(() => !existsSync(queueFile), { message: 'the queue file outlived the events it held' });
});
