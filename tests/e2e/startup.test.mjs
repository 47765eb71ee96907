// Start-up as a user meets it: which window opens for which settings, what a
// second launch opens, the credential commands on the real Secret Service,
// and a relaunch that leaves exactly one instance.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

import { startAnalyticsFixture } from '../fixtures/analytics/server.mjs';
import {
  NEVER_RESOLVES,
  ONBOARDED,
  TERMS_VERSION,
  SETTINGS_TITLES,
  findWindows,
  instancesUsing,
  launch,
  makeDirs,
  neverResolvesEnv,
  removeDirs,
  seedSettings,
  spawnQuillory,
  WAIT_MS,
  waitFor,
  within,
} from './lib/quillory.mjs';

const run = promisify(execFile);
const slow = { timeout: 90_000 };

const START_WINDOWS = [
  { name: 'no settings file', settings: undefined, opens: 'Welcome to Quillory' },
  {
    name: 'terms version with a trailing blank',
    settings: { acceptedTermsVersion: `${TERMS_VERSION} `, onboardingCompleted: true },
    opens: 'Welcome to Quillory',
  },
  {
    name: 'terms accepted, onboarding completed as text',
    settings: { acceptedTermsVersion: TERMS_VERSION, onboardingCompleted: 'true' },
    opens: 'Welcome to Quillory',
  },
  { name: 'terms accepted and onboarding completed', settings: ONBOARDED, opens: null },
];

describe('the start window', () => {
  for (const c of START_WINDOWS) {
    test(c.name, slow, async (t) => {
      const q = await launch({ settings: c.settings });
      t.after(() => q.stop());
      await q.waitForPage('onboarding');
      if (c.opens) {
        await waitFor(() => q.windowVisible(c.opens), { message: `${c.opens} did not open` });
      } else {
        await sleep(1500);
        assert.equal(await q.windowVisible('Welcome to Quillory'), false);
      }
    });
  }

  test('a second launch before the terms are accepted opens Onboarding', slow, async (t) => {
    const dirs = await makeDirs();
    const first = await launch({ dirs, settings: { onboardingCompleted: true } });
    t.after(async () => {
      await first.stop();
      await removeDirs(dirs);
    });
    await first.waitForPage('onboarding');
    await first.invoke('onboarding', 'hide_onboarding', {});
    await waitFor(async () => !(await first.windowVisible('Welcome to Quillory')));
    const second = spawnQuillory({ dirs });
    assert.equal(await within(second.exited, 10000, 'the second launch did not exit'), 0);
    await waitFor(() => first.windowVisible('Welcome to Quillory'), { message: 'Onboarding did not open' });
    assert.equal((await first.settingsWindows()).length, 0);
  });

  test('closing a configured window only hides it', slow, async (t) => {
    const q = await launch({ settings: ONBOARDED });
    t.after(() => q.stop());
    await q.waitForPage('history');
    await q.invoke('settings', 'open_history', {});
    const [id] = await waitFor(async () => {
      const ids = await q.findWindows('History', { onlyVisible: true });
      return ids.length > 0 && ids;
    });
    // The window manager's close (Alt+F4 in openbox) asks politely, as the title-bar button does.
    await run('xdotool', ['windowactivate', '--sync', String(id)]);
    await run('xdotool', ['key', 'alt+F4']);
    await waitFor(async () => !(await q.windowVisible('History')), { message: 'History stayed visible' });
    // The page lives on: it still answers.
    assert.equal(await q.evalIn('history', 'document.title'), 'Quillory History');
  });
});

describe('credentials on the Secret Service', () => {
  const key = 'jx-auth-abcdefghijklmnopqrst';
  const lookup = async () => {
    try {
      const { stdout } = await run('secret-tool', ['lookup', 'service', 'com.quillory.app.auth', 'account', key]);
      return stdout;
    } catch {
      return null;
    }
  };

  test('set, replace and delete reach the keyring, and the secret is stored nowhere else', slow, async (t) => {
    const q = await launch({ settings: ONBOARDED });
    t.after(() => q.stop());
    await q.waitForPage('settings');
    const secret = 'qy-e2e-secret-7Hk2vQ';

    assert.equal(await q.invoke('settings', 'auth_secret_set', { key, value: secret }), null);
    assert.equal(await lookup(), secret);
    assert.equal(await q.invoke('settings', 'auth_secret_set', { key, value: `${secret}-2` }), null);
    assert.equal(await lookup(), `${secret}-2`);
    assert.equal(await q.invoke('settings', 'auth_secret_get', { key }), `${secret}-2`);
    assert.equal(await q.invoke('settings', 'auth_secret_delete', { key }), null);
    assert.equal(await lookup(), null);
    assert.equal(await q.invoke('settings', 'auth_secret_get', { key }), null);
    await assert.rejects(q.invoke('settings', 'auth_secret_set', { key: 'jx-auth-short', value: 'v' }), /invalid auth secret key/);

    // Neither the data directory (stores, logs) nor the output holds it.
    const files = await fs.readdir(q.dirs.dataHome, { recursive: true });
    for (const file of files) {
      const full = path.join(q.dirs.dataHome, file);
      if (!(await fs.stat(full)).isFile()) continue;
      assert.equal((await fs.readFile(full, 'utf8')).includes(secret), false, `${file} holds the secret`);
    }
    assert.equal(q.outputTail(10000).includes(secret), false);
  });
});


test('relaunch_app leaves exactly one running instance', slow, async (t) => {
  const dirs = await makeDirs();
  const q = await launch({ dirs, settings: ONBOARDED });
  const firstPid = q.proc?.pid ?? q.pid;
  t.after(async () => {
    await q.stop();
    await removeDirs(dirs);
  });
  await q.waitForPage('settings');
  // The call is never answered: the process ends and a new one starts.
  q.invoke('settings', 'relaunch_app', {}, { timeoutMs: 60000 }).catch(() => {});
  await within(q.exited, WAIT_MS, 'the first instance did not end');
  const pids = await waitFor(async () => {
    const found = await instancesUsing(dirs.dataHome);
    return found.length > 0 && found;
  }, { message: 'no new instance started' });
  await sleep(2000);
  const settled = await instancesUsing(dirs.dataHome);
  assert.equal(settled.length, 1, `instances: ${settled}`);
  assert.notEqual(settled[0], firstPid);
  assert.deepEqual(settled, pids);
});

// What a second launch does on the single-instance socket: one hand-over
// line; the running instance answers "ok" once it has taken it.
function handOver(socketPath) {
  return within(
    new Promise((resolve, reject) => {
      const socket = net.createConnection(socketPath);
      let answer = '';
      socket.setEncoding('utf8');
      socket.once('error', reject);
      socket.once('connect', () => socket.end('{"args":["quillory"],"cwd":"/"}\n'));
      socket.on('data', (text) => (answer += text));
      socket.once('close', () => resolve(answer));
    }),
    10000,
    'no answer to the hand-over',
  );
}

async function settingsShownBy(pid) {
  for (const title of SETTINGS_TITLES) {
    if ((await findWindows(title, { pid, onlyVisible: true })).length > 0) return true;
  }
  return false;
}

describe('a launch while another instance starts or ends', () => {
  test('a hand-over before setup has run waits for the windows it opens', slow, async (t) => {
    const dirs = await makeDirs();
    t.after(() => removeDirs(dirs));
    const socketPath = path.join(dirs.runtimeDir, `com.quillory.app-${process.getuid()}.sock`);
    const starting = launch({ dirs, settings: ONBOARDED });
    // The guard listens well before the windows exist: hand over the moment it does.
    const deadline = Date.now() + WAIT_MS;
    while (!existsSync(socketPath) && Date.now() < deadline) await new Promise((resolve) => setImmediate(resolve));
    assert.equal(await handOver(socketPath), 'ok\n');
    const q = await starting;
    t.after(() => q.stop());
    const outcome = await waitFor(async () => !q.running || (await q.settingsWindows()).length > 0, {
      message: 'Settings did not open',
    });
    assert.ok(q.running, `the instance ended (${q.proc.exitSignal ?? q.exitCode}): ${q.outputTail()}`);
    assert.equal(outcome, true);
  });

  test('second launches at several moments of the first one\'s start-up leave one instance showing Settings', { timeout: 300_000 }, async (t) => {
    for (const delayMs of [0, 50, 100, 150, 200, 400]) {
      await t.test(`${delayMs} ms apart`, async (tc) => {
        const dirs = await makeDirs();
        await seedSettings(dirs, ONBOARDED);
        const first = spawnQuillory({ dirs });
        await sleep(delayMs);
        const second = spawnQuillory({ dirs });
        tc.after(async () => {
          await Promise.all([first.stop(), second.stop()]);
          await removeDirs(dirs);
        });
        // Either may win the guard: the other hands over and ends with 0.
        const handedOver = await within(Promise.race([first.exited, second.exited]), WAIT_MS, 'neither launch ended');
        assert.equal(handedOver, 0, `${first.outputTail()}\n${second.outputTail()}`);
        const survivor = first.running ? first : second;
        await waitFor(async () => !survivor.running || (await settingsShownBy(survivor.pid)), {
          message: 'Settings did not open',
        });
        await sleep(1000);
        assert.ok(survivor.running, `the remaining instance ended: ${survivor.outputTail()}`);
        assert.deepEqual([first.running, second.running].filter(Boolean), [true], survivor.outputTail());
        assert.deepEqual(await instancesUsing(dirs.dataHome), [survivor.pid]);
      });
    }
  });
});

// Quit and a restart as a user meets them offline or behind a captive portal:
// an ingestion service that takes uploads and never answers. The bound is
// far below the request's own time-out, not a speed figure: on the way out
// nothing may wait for the network.
describe('the way out while an upload never answers', () => {
  const BOUND_MS = 2000;

  async function launchWithHangingUpload(t) {
    const held = [];
    const service = http.createServer((req) => {
      req.resume();
      held.push(req);
    });
    await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve));
    const env = {
      QY_TEST_ANALYTICS_KEY: 'A-EU-0123456789',
      QY_TEST_ANALYTICS_HOST: `http://127.0.0.1:${service.address().port}`,
      QY_TEST_ANALYTICS_FLUSH_MS: 100,
    };
    const dirs = await makeDirs();
    const q = await launch({ dirs, settings: ONBOARDED, env });
    t.after(async () => {
      await q.stop();
      service.closeAllConnections();
      service.close();
      await removeDirs(dirs);
    });
    await q.waitForPage('settings');
    await waitFor(() => held.length > 0, { message: 'no upload started' });
    // More events wait behind the upload in flight.
    for (let i = 0; i < 3; i++) await q.invoke('settings', 'track_analytics', { event: { name: 'feedback_submitted' } });
    return { q, dirs, env };
  }

  test('Quit ends the program at once, and a launch right after it runs', slow, async (t) => {
    const { q, dirs, env } = await launchWithHangingUpload(t);
    // SIGTERM ends the loop as the tray's Quit does.
    process.kill(q.pid, 'SIGTERM');
    assert.equal(await within(q.exited, BOUND_MS, 'the program was still running after Quit'), 0);

    const second = await launch({ dirs, env });
    t.after(() => second.stop());
    await second.waitForPage('settings');
    assert.deepEqual(await instancesUsing(dirs.dataHome), [second.pid]);
  });

  test('relaunch_app starts the new instance at once', slow, async (t) => {
    const { q, dirs } = await launchWithHangingUpload(t);
    const firstPid = q.pid;
    // The call is never answered: the process ends and a new one starts.
    q.invoke('settings', 'relaunch_app', {}, { timeoutMs: 60000 }).catch(() => {});
    await within(q.exited, BOUND_MS, 'the old instance was still running after relaunch_app');
    const started = await waitFor(async () => {
      const found = await instancesUsing(dirs.dataHome);
      return found.length > 0 && found;
    }, { timeoutMs: BOUND_MS, intervalMs: 50, message: `no new instance within ${BOUND_MS} ms of the old one's end` });
    assert.equal(started.length, 1);
    assert.notEqual(started[0], firstPid);
  });
});

// The same with a name server that never answers: the upload hangs in the
// lookup of the service's name, which its own time-out does not end. A
// correctness bound again, well below what waiting would take (forever).
describe('the way out while the service\'s name never resolves', () => {
  const BOUND_MS = 5000;
  const KEY = 'A-EU-0123456789';

  async function launchWhileResolving(t) {
    const dirs = await makeDirs();
    const lookups = path.join(dirs.root, 'lookups.log');
    const env = {
      QY_TEST_ANALYTICS_KEY: KEY,
      QY_TEST_ANALYTICS_HOST: `http://${NEVER_RESOLVES}:9`,
      QY_TEST_ANALYTICS_FLUSH_MS: 100,
      ...neverResolvesEnv(lookups),
    };
    const q = await launch({ dirs, settings: ONBOARDED, env });
    t.after(async () => {
      await q.stop();
      await removeDirs(dirs);
    });
    await q.waitForPage('settings');
    await waitFor(() => existsSync(lookups), { message: 'no upload looked up the service' });
    for (let i = 0; i < 3; i++) await q.invoke('settings', 'track_analytics', { event: { name: 'feedback_submitted' } });
    return { q, dirs };
  }

  test('Quit ends the program at once, and the next launch sends what was queued', slow, async (t) => {
    const { q, dirs } = await launchWhileResolving(t);
    process.kill(q.pid, 'SIGTERM');
    assert.equal(await within(q.exited, BOUND_MS, `the program was still running ${BOUND_MS} ms after Quit`), 0);

    // Its events waited on disk: the next launch, with the service reachable, sends them.
    const service = await startAnalyticsFixture({ appKey: KEY });
    t.after(() => service.close());
    const second = await launch({
      dirs,
      env: { QY_TEST_ANALYTICS_KEY: KEY, QY_TEST_ANALYTICS_HOST: service.url, QY_TEST_ANALYTICS_FLUSH_MS: 100 },
    });
    t.after(() => second.stop());
    const names = (await service.waitForEvents(5, { timeout: WAIT_MS })).map((event) => event.eventName);
    assert.deepEqual(names.slice(0, 4).sort(), ['app_started', 'feedback_submitted', 'feedback_submitted', 'feedback_submitted']);
    assert.deepEqual(names.slice(4), ['app_started']);
  });

  test('relaunch_app starts the new instance at once', slow, async (t) => {
    const { q, dirs } = await launchWhileResolving(t);
    const firstPid = q.pid;
    q.invoke('settings', 'relaunch_app', {}, { timeoutMs: 60000 }).catch(() => {});
    await within(q.exited, BOUND_MS, `the old instance was still running ${BOUND_MS} ms after relaunch_app`);
    const started = await waitFor(async () => {
      const found = await instancesUsing(dirs.dataHome);
      return found.length > 0 && found;
    }, { timeoutMs: BOUND_MS, intervalMs: 50, message: `no new instance within ${BOUND_MS} ms of the old one's end` });
    assert.equal(started.length, 1);
    assert.notEqual(started[0], firstPid);
  });
});
