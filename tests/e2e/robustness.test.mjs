// Hostile and unlucky input that must never take the program down: JSON
// nested far too deep on every road into the shell, a damaged store file at
// start-up, a malformed automation request, and the end of a session
// (SIGTERM and friends) or a relaunch right after a setting changed.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { ONBOARDED, exchangeLine, launch, makeDirs, readStoreFile, removeDirs, seedSettings, waitFor, within } from './lib/quillory.mjs';

const slow = { timeout: 90_000 };
const DEPTH = 100_000;
const deepText = () => '['.repeat(DEPTH) + ']'.repeat(DEPTH);
const TOO_DEEP = 'invalid JSON: nested deeper than 512 levels';


// Posts a raw body to a command over the ipc scheme from a window's page.
function postBody(q, window, command, body) {
  return q.evalIn(
    window,
    `(async () => {
      const headers = { 'Content-Type': 'application/json', 'Quillory-Window': window.__QUILLORY_IPC__.label,
        'Quillory-Invoke-Key': window.__QUILLORY_IPC__.key };
      const r = await fetch('ipc://localhost/' + ${JSON.stringify(command)}, { method: 'POST', headers, body: ${body} });
      return { status: r.status, body: await r.text() };
    })()`,
    { timeoutMs: 30000 },
  );
}

describe('JSON nested too deep', () => {
  test('in a command body is refused and the program lives on', slow, async (t) => {
    const q = await launch({ settings: ONBOARDED });
    t.after(() => q.stop());
    await q.waitForPage('settings');
    const deep = `'['.repeat(${DEPTH}) + ']'.repeat(${DEPTH})`;
    const cases = [
      { command: 'track_analytics', body: `'{"event":' + ${deep} + '}'` },
      { command: 'store:set', body: `'{"rid":1,"key":"k","value":' + ${deep} + '}'` },
    ];
    for (const c of cases) {
      const answer = await postBody(q, 'settings', c.command, c.body);
      assert.deepEqual(answer, { status: 400, body: `invalid arguments for command ${c.command}: ${TOO_DEEP}` });
    }
    assert.ok(q.running, q.outputTail());
    assert.deepEqual(await q.invoke('settings', 'hotkey_status'), { capture: null, compose: null });
  });

  test('on the automation seam is answered with an error, as is a window that is not a string', slow, async (t) => {
    const q = await launch({ settings: ONBOARDED });
    t.after(() => q.stop());
    await q.waitForPage('settings');
    const deep = `{"id":1,"window":"settings","invoke":"store:set","args":{"value":${deepText()}}}`;
    assert.deepEqual(await exchangeLine(q.socketPath, deep), { id: null, error: `malformed request: ${TOO_DEEP}` });
    assert.deepEqual(await exchangeLine(q.socketPath, '{"id":2,"window":5,"invoke":"hotkey_status"}'), {
      id: 2,
      error: '"window" must be a string',
    });
    assert.ok(q.running, q.outputTail());
    assert.deepEqual(await q.invoke('settings', 'hotkey_status'), { capture: null, compose: null });
  });

  test('in settings.json at start-up moves the file aside and starts from the defaults', slow, async (t) => {
    const dirs = await makeDirs();
    await fs.mkdir(dirs.dataDir, { recursive: true });
    // Valid JSON, only far too deep: once it crashed every start.
    const text = `{"acceptedTermsVersion":"${ONBOARDED.acceptedTermsVersion}","onboardingCompleted":true,"deep":${deepText()}}`;
    await fs.writeFile(path.join(dirs.dataDir, 'settings.json'), text);
    const q = await launch({ dirs }).catch(async (error) => {
      await removeDirs(dirs);
      throw error;
    });
    t.after(async () => {
      await q.stop();
      await removeDirs(dirs);
    });
    await q.waitForPage('settings');
    // Defaults: the terms are not accepted, so Onboarding opens at its terms step.
    await waitFor(() => q.windowVisible('Welcome to Quillory'), { message: 'Onboarding did not open' });
    await sleep(2000);
    assert.ok(q.running, q.outputTail());
    const backups = (await fs.readdir(dirs.dataDir)).filter((name) => name.startsWith('settings.json.corrupt-'));
    assert.equal(backups.length, 1);
    assert.equal(await fs.readFile(path.join(dirs.dataDir, backups[0]), 'utf8'), text);
    assert.match(await q.logText(), /settings\.json was damaged \(invalid JSON: nested deeper than 512 levels\)/);
  });
});

describe('a damaged store file', () => {
  test('is reported by file, byte and kind, and its text reaches neither the log nor an issue report', slow, async (t) => {
    const dirs = await makeDirs();
    await seedSettings(dirs, ONBOARDED);
    // A history file cut off in the middle of a draft, as a full disk leaves it.
    const marker = 'qy-private-draft-4Tz9 my card PIN is 7310';
    const text = `{"entries":[{"id":"e1","createdAt":"2026-12-01T10:00:00.000Z","draft":"${marker}`;
    await fs.writeFile(path.join(dirs.dataDir, 'history.json'), text);
    const q = await launch({ dirs });
    t.after(async () => {
      await q.stop();
      await removeDirs(dirs);
    });
    await q.waitForPage('history');
    const warning = new RegExp(
      `history\\.json was damaged \\(invalid JSON at byte ${text.length + 1}: syntax error while parsing value - invalid string: missing closing quote\\)`,
    );
    await waitFor(async () => warning.test(await q.logText()), { message: 'no warning about the damaged history file' });
    assert.equal((await q.logText()).includes('qy-private-draft'), false, 'the log holds the draft');
    assert.equal(q.outputTail(10000).includes('qy-private-draft'), false, 'the output holds the draft');

    await q.waitForPage('report-issue');
    const collected = await q.invoke('report-issue', 'collect_diagnostic_logs');
    assert.match(collected, warning);
    assert.equal(collected.includes('qy-private-draft'), false, 'the collected logs hold the draft');
  });
});

// A running program whose settings.json has a change ("theme": "dark") that
// auto-save has not written yet.
async function launchWithUnsavedTheme(t) {
  const dirs = await makeDirs();
  const q = await launch({ dirs, settings: ONBOARDED });
  t.after(async () => {
    await q.stop();
    await removeDirs(dirs);
  });
  await q.waitForPage('settings');
  const rid = await q.invoke('settings', 'store:load', { path: 'settings.json', autoSave: true });
  await q.invoke('settings', 'store:set', { rid, key: 'theme', value: 'dark' });
  return { q, dirs };
}

describe('a change auto-save has not written yet', () => {
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    test(`is on disk after ${signal}, and the exit status is 0`, slow, async (t) => {
      const { q, dirs } = await launchWithUnsavedTheme(t);
      // Well within the 100 ms auto-save delay.
      process.kill(q.pid, signal);
      await within(q.exited, 20000, `the program did not end on ${signal}`);
      assert.equal(q.proc.exitSignal, null, `ended by ${q.proc.exitSignal}`);
      assert.equal(q.exitCode, 0);
      assert.equal((await readStoreFile(dirs, 'settings.json')).theme, 'dark');
    });
  }

  test('is what the new process reads after relaunch_app', slow, async (t) => {
    // The new process stays in the first one's process group, which stop() ends.
    const { q } = await launchWithUnsavedTheme(t);
    q.invoke('settings', 'relaunch_app', {}, { timeoutMs: 60000 }).catch(() => {});
    await within(q.exited, 15000, 'the first instance did not end');
    // The new process inherits the automation socket's path.
    const load = JSON.stringify({ id: 1, window: 'settings', invoke: 'store:load', args: { path: 'settings.json' } });
    const loaded = await waitFor(() => exchangeLine(q.socketPath, load, 5000).catch(() => null), {
      timeoutMs: 30000,
      message: 'the new instance did not answer',
    });
    const get = JSON.stringify({ id: 2, window: 'settings', invoke: 'store:get', args: { rid: loaded.value, key: 'theme' } });
    assert.deepEqual(await exchangeLine(q.socketPath, get), { id: 2, value: ['dark', true] });
  });
});
