// A change the data folder will not take, as a user meets it on a full disk
// or a folder that turned read-only: the program tells the user (once, by a
// desktop notification naming the file and the cause), tells them again at
// Quit that the change is lost, logs the real cause, and takes the notice
// back once a save works. The notification server is a recording stand-in on
// the session bus; the folder's fault comes from a preloaded library.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';

import { defaultBinary, launch, makeDirs, ONBOARDED, readStoreFile, removeDirs, waitFor, WAIT_MS, within } from './lib/quillory.mjs';

const slow = { timeout: 120_000 };
const buildDir = path.dirname(defaultBinary);
const FAULTS = [
  { fault: 'full', cause: 'No space left on device' },
  { fault: 'read-only', cause: 'Read-only file system' },
];

/** The notification server's calls so far: [method, id, replaces, summary, body]. */
async function notifications(file) {
  try {
    return (await fs.readFile(file, 'utf8')).split('\n').filter(Boolean).map((line) => line.split('\t'));
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw error;
  }
}

async function startNotificationServer(t, file) {
  const server = spawn(path.join(buildDir, 'fake_notifications'), [file], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => server.kill());
  await new Promise((resolve, reject) => {
    server.once('exit', (code) => reject(new Error(`the notification server ended (${code})`)));
    server.stdout.once('data', (data) =>
      String(data).startsWith('ready') ? resolve() : reject(new Error(`notification server: ${data}`)),
    );
  });
}

/** The program with a data folder whose settings.json fails on the test's word. */
async function launchOnFragileFolder(t) {
  const dirs = await makeDirs();
  t.after(() => removeDirs(dirs));
  const calls = path.join(dirs.root, 'notifications');
  await startNotificationServer(t, calls);
  const flag = path.join(dirs.root, 'data-folder-fault');
  const q = await launch({
    dirs,
    settings: { ...ONBOARDED, theme: 'light' },
    env: {
      LD_PRELOAD: path.join(buildDir, 'libfull_disk.so'),
      QY_TEST_FULL_DISK_FLAG: flag,
      QY_TEST_FULL_DISK_MATCH: 'settings.json',
    },
  });
  t.after(() => q.stop());
  await q.waitForPage('settings');
  const rid = await q.invoke('settings', 'store:load', { path: 'settings.json', autoSave: true });
  return { q, dirs, calls, flag, rid };
}

describe('a change the data folder will not take', () => {
  for (const { fault, cause } of FAULTS) {
    test(`${fault}: told once, told as lost at Quit, and logged with its cause`, slow, async (t) => {
      const { q, dirs, calls, flag, rid } = await launchOnFragileFolder(t);
      await fs.writeFile(flag, fault);
      await q.invoke('settings', 'store:set', { rid, key: 'theme', value: 'dark' });
      const told = await waitFor(async () => {
        const found = await notifications(calls);
        return found.length > 0 && found;
      }, { message: 'the failed save was not told' });
      assert.deepEqual(told[0].slice(0, 4), ['Notify', '1', '0', 'Quillory could not save your changes']);
      assert.ok(told[0][4].includes(`${path.join(dirs.dataDir, 'settings.json')}: ${cause}`), told[0][4]);
      // Shown as made; a page that asks to save hears that it was not.
      assert.deepEqual(await q.invoke('settings', 'store:get', { rid, key: 'theme' }), ['dark', true]);
      await assert.rejects(q.invoke('settings', 'store:save', { rid }), new RegExp(cause));
      await q.invoke('settings', 'store:set', { rid, key: 'theme', value: 'system' });
      await assert.rejects(q.invoke('settings', 'store:save', { rid }), new RegExp(cause));

      process.kill(q.pid, 'SIGTERM');
      assert.equal(await within(q.exited, WAIT_MS, 'the program did not end after Quit'), 0);
      // The same failure is told once; Quit replaces the notice with the loss.
      const all = await notifications(calls);
      assert.deepEqual(all.map((call) => call.slice(0, 2)), [['Notify', '1'], ['CloseNotification', '1'], ['Notify', '2']]);
      assert.ok(all[2][4].includes(cause) && all[2][4].includes('lost'), all[2][4]);
      assert.equal((await readStoreFile(dirs, 'settings.json')).theme, 'light');
      const log = await fs.readFile(dirs.logFile, 'utf8');
      assert.match(log, new RegExp(`the latest changes to settings\\.json are lost: cannot save \\S+settings\\.json: ${cause}`));
      assert.doesNotMatch(log, /came after the stores were closed/);
    });
  }

  test('a save that works again takes the notice back, and Quit writes the change', slow, async (t) => {
    const { q, dirs, calls, flag, rid } = await launchOnFragileFolder(t);
    await fs.writeFile(flag, 'full');
    await q.invoke('settings', 'store:set', { rid, key: 'theme', value: 'dark' });
    await waitFor(async () => (await notifications(calls)).length === 1, { message: 'the failed save was not told' });
    await fs.rm(flag);
    await q.invoke('settings', 'store:set', { rid, key: 'defaultMode', value: 'draft' });
    await waitFor(async () => (await notifications(calls)).some((call) => call[0] === 'CloseNotification'), {
      message: 'the notice stayed after a save worked',
    });
    process.kill(q.pid, 'SIGTERM');
    assert.equal(await within(q.exited, WAIT_MS, 'the program did not end after Quit'), 0);
    assert.deepEqual((await notifications(calls)).map((call) => call[0]), ['Notify', 'CloseNotification']);
    const saved = await readStoreFile(dirs, 'settings.json');
    assert.equal(saved.theme, 'dark');
    assert.equal(saved.defaultMode, 'draft');
  });
});
