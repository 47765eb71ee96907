// The way out on a slow disk (fsync or rename of settings.json held for
// seconds, as on a USB stick or an NFS home): a change being written when
// the program is told to end is on disk before the next instance reads it,
// whichever way the program ends, and a launch during the way out ends with
// one instance running. Also the usage events left for the next run.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { startAnalyticsFixture } from '../fixtures/analytics/server.mjs';
import {
  ONBOARDED,
  SETTINGS_TITLES,
  exchangeLine,
  findWindows,
  instancesUsing,
  launch,
  makeDirs,
  readStoreFile,
  removeDirs,
  slowDiskEnv,
  slowDiskLog,
  spawnQuillory,
  waitFor,
  within,
} from './lib/quillory.mjs';

const SLOW_MS = 2500;
const slow = { timeout: 150_000 };

async function tempFiles(dirs) {
  return (await fs.readdir(dirs.dataDir)).filter((name) => name.endsWith('.tmp'));
}

// A running program whose auto-save of "theme": "dark" is inside the slow
// step of its write.
async function launchWritingTheme(t, step, slowMs = SLOW_MS) {
  const dirs = await makeDirs();
  const log = path.join(dirs.root, 'disk.log');
  const env = slowDiskEnv({ match: 'settings.json', step, ms: slowMs, log });
  const q = await launch({ dirs, settings: ONBOARDED, env });
  t.after(async () => {
    await q.stop({ graceMs: 4 * slowMs });
    await removeDirs(dirs);
  });
  await q.waitForPage('settings');
  const rid = await q.invoke('settings', 'store:load', { path: 'settings.json', autoSave: true });
  const started = async () => (await slowDiskLog(log)).filter((line) => line.startsWith(`${step} start`)).length;
  const before = await started();
  await q.invoke('settings', 'store:set', { rid, key: 'theme', value: 'dark' });
  await waitFor(async () => (await started()) > before, { message: `auto-save did not reach its ${step}` });
  return { q, dirs, env };
}

// The theme an instance reads, asked through its automation socket.
async function themeReadBy(socketPath) {
  const loaded = await waitFor(
    () => exchangeLine(socketPath, JSON.stringify({ id: 1, window: 'settings', invoke: 'store:load', args: { path: 'settings.json' } }), 5000).catch(() => null),
    { timeoutMs: 60_000, message: 'the new instance did not answer' },
  );
  const get = JSON.stringify({ id: 2, window: 'settings', invoke: 'store:get', args: { rid: loaded.value, key: 'theme' } });
  return (await exchangeLine(socketPath, get)).value;
}

describe('a settings change being written when the program ends', () => {
  for (const step of ['fsync', 'rename']) {
    test(`Quit during its ${step}: on disk when the program has ended, nothing half written left`, slow, async (t) => {
      const { q, dirs } = await launchWritingTheme(t, step);
      // SIGTERM ends the loop as the tray's Quit does.
      process.kill(q.pid, 'SIGTERM');
      assert.equal(await within(q.exited, 60_000, 'the program did not end'), 0);
      assert.equal((await readStoreFile(dirs, 'settings.json')).theme, 'dark');
      assert.deepEqual(await tempFiles(dirs), []);
    });

    test(`relaunch_app during its ${step}: the new instance reads it`, slow, async (t) => {
      const { q, dirs } = await launchWritingTheme(t, step);
      q.invoke('settings', 'relaunch_app', {}, { timeoutMs: 60_000 }).catch(() => {});
      await within(q.exited, 60_000, 'the first instance did not end');
      // The new process inherits the automation socket's path.
      assert.deepEqual(await themeReadBy(q.socketPath), ['dark', true]);
      assert.equal((await instancesUsing(dirs.dataHome)).length, 1);
      assert.deepEqual(await tempFiles(dirs), []);
    });

    // 300 ms: the first is still writing; 800 ms: the same, later in it.
    for (const delayMs of [300, 800]) {
      test(`SIGTERM during its ${step}, a launch ${delayMs} ms later: one instance runs, and it reads the change`, slow, async (t) => {
        const { q, dirs, env } = await launchWritingTheme(t, step);
        process.kill(q.pid, 'SIGTERM');
        await sleep(delayMs);
        // Neither handed to the instance on its way out nor started beside it.
        const second = await launch({ dirs, env, startTimeoutMs: 90_000 });
        t.after(() => second.stop({ graceMs: 4 * SLOW_MS }));
        assert.equal(await within(q.exited, 30_000, 'the first instance did not end'), 0);
        assert.deepEqual(await second.invoke('settings', 'store:get', {
          rid: await second.invoke('settings', 'store:load', { path: 'settings.json' }),
          key: 'theme',
        }), ['dark', true]);
        await sleep(1000);
        assert.deepEqual(await instancesUsing(dirs.dataHome), [second.pid]);
        assert.deepEqual(await tempFiles(dirs), []);
      });
    }
  }
});

// The calls to the desktop's notification server on the session bus, as
// dbus-monitor prints them; no server needs to run for a call to show here.
async function watchNotifications(t) {
  const monitor = spawn('dbus-monitor', ['--session', 'type=method_call,interface=org.freedesktop.Notifications'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const exited = new Promise((resolve) => monitor.once('exit', resolve));
  t.after(async () => {
    monitor.kill('SIGTERM');
    await exited;
  });
  let output = '';
  monitor.stdout.setEncoding('utf8');
  monitor.stdout.on('data', (text) => (output += text));
  // It takes the monitor role (and drops its name) before it prints anything else.
  await waitFor(() => output.includes('member=NameLost'), { message: 'dbus-monitor did not start' });
  return {
    summaries: () => [...output.matchAll(/member=Notify\n(?:\s+\S+ .*\n){3}\s+string "(.*)"/g)].map((m) => m[1]),
  };
}

async function settingsShownBy(pid) {
  for (const title of SETTINGS_TITLES) {
    if ((await findWindows(title, { pid, onlyVisible: true })).length > 0) return true;
  }
  return false;
}

// Launches clicked again and again while the way out waits for a slow disk
// far longer than a user waits without word.
describe('several launches during a slow way out', () => {
  const LONG_SLOW_MS = 10_000;
  const LAUNCHES = 3;

  test('end with one instance that took the others, and each one waiting said so on the desktop', { timeout: 240_000 }, async (t) => {
    const { q, dirs, env } = await launchWritingTheme(t, 'fsync', LONG_SLOW_MS);
    const notifications = await watchNotifications(t);
    process.kill(q.pid, 'SIGTERM');
    await sleep(300);
    const launches = Array.from({ length: LAUNCHES }, () => spawnQuillory({ dirs, env }));
    t.after(() => Promise.all(launches.map((l) => l.stop({ graceMs: 4 * LONG_SLOW_MS }))));
    const outputs = () => launches.map((l) => `[${l.pid}]\n${l.outputTail(15)}`).join('\n');

    assert.equal(await within(q.exited, 90_000, 'the first instance did not end'), 0);
    // All but one hand their launch to the one that runs and end with 0.
    await waitFor(() => launches.filter((l) => !l.running).length >= LAUNCHES - 1, {
      timeoutMs: 60_000,
      message: `launches still waiting:\n${outputs()}`,
    }).catch(() => {});
    await sleep(1000);
    const running = launches.filter((l) => l.running);
    assert.equal(running.length, 1, outputs());
    assert.deepEqual(launches.filter((l) => !l.running).map((l) => l.exitCode), Array(LAUNCHES - 1).fill(0), outputs());
    const [survivor] = running;
    // The launches it took open Settings there, as a second launch does.
    await waitFor(() => settingsShownBy(survivor.pid), { message: `Settings did not open:\n${survivor.outputTail()}` });
    assert.deepEqual(await instancesUsing(dirs.dataHome), [survivor.pid]);
    assert.equal((await readStoreFile(dirs, 'settings.json')).theme, 'dark');

    // No notification server runs here: the calls are what a user's desktop shows.
    assert.deepEqual(notifications.summaries(), Array(LAUNCHES).fill('Quillory is still closing'));
  });
});

describe('usage events left for the next run', () => {
  const KEY = 'A-EU-0123456789';

  test('reach the disk before their name does, and go once the next run has sent them', slow, async (t) => {
    const dirs = await makeDirs();
    t.after(() => removeDirs(dirs));
    const log = path.join(dirs.root, 'disk.log');
    // Nothing listens here, and the first upload would come only after a minute.
    const q = await launch({
      dirs,
      settings: ONBOARDED,
      env: {
        QY_TEST_ANALYTICS_KEY: KEY,
        QY_TEST_ANALYTICS_HOST: 'http://127.0.0.1:9',
        ...slowDiskEnv({ match: 'analytics-queue', ms: 0, log }),
      },
    });
    t.after(() => q.stop());
    await q.waitForPage('settings');
    await q.invoke('settings', 'track_analytics', { event: { name: 'feedback_submitted' } });
    process.kill(q.pid, 'SIGTERM');
    assert.equal(await within(q.exited, 30_000, 'the program did not end'), 0);

    const lines = await slowDiskLog(log);
    const synced = lines.findIndex((line) => /^fsync end \.analytics-queue\.jsonl\.\w{6}\.tmp$/.test(line));
    const renamed = lines.findIndex((line) => /^rename start \.analytics-queue\.jsonl\.\w{6}\.tmp$/.test(line));
    assert.ok(synced >= 0 && renamed > synced, `fsync before rename: ${JSON.stringify(lines)}`);
    const queueFile = path.join(dirs.dataDir, 'analytics-queue.jsonl');
    assert.equal((await fs.readFile(queueFile, 'utf8')).trim().split('\n').length, 2);

    const service = await startAnalyticsFixture({ appKey: KEY });
    t.after(() => service.close());
    const next = await launch({ dirs, env: { QY_TEST_ANALYTICS_KEY: KEY, QY_TEST_ANALYTICS_HOST: service.url, QY_TEST_ANALYTICS_FLUSH_MS: 100 } });
    t.after(() => next.stop());
    const names = (await service.waitForEvents(3, { timeout: 30_000 })).map((event) => event.eventName);
    assert.deepEqual(names.slice(0, 2).sort(), ['app_started', 'feedback_submitted']);
    await waitFor(async () => !(await fs.stat(queueFile).catch(() => null)), { message: 'the sent events stayed on disk' });
  });
});
