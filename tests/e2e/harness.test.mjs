// The end-to-end harness itself, against a stand-in program that speaks the
// automation protocol, so a fault in the harness is not mistaken for one in
// the shell.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { sendJson, startFixtureServer } from '../fixtures/server.mjs';
import { launch, makeDirs, removeDirs } from './lib/quillory.mjs';

const fake = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures', 'fake-quillory.mjs');

describe('launch', () => {
  test('gives every launch its own directories, socket and seeded settings', async (t) => {
    const [a, b] = await Promise.all([launch({ binary: fake, settings: { theme: 'dark' } }), launch({ binary: fake })]);
    t.after(() => Promise.all([a.stop(), b.stop()]));

    const [envA, envB] = await Promise.all([a.evalIn('settings', 'env'), b.evalIn('settings', 'env')]);
    for (const [q, env] of [
      [a, envA],
      [b, envB],
    ]) {
      assert.equal(env.HOME, q.dirs.home);
      for (const key of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR', 'QY_AUTOMATION_SOCKET']) {
        assert.ok(env[key].startsWith(`${q.dirs.root}/`), `${key}=${env[key]} is outside ${q.dirs.root}`);
      }
    }
    assert.notEqual(a.dirs.root, b.dirs.root);
    assert.deepEqual(await a.evalIn('settings', 'settings'), { theme: 'dark' });
    assert.equal(await b.evalIn('settings', 'settings'), null);
    assert.match(await a.logText(), /fake started/);
  });

  test("stop removes the directories launch made, but not the caller's", async (t) => {
    const q = await launch({ binary: fake });
    await q.stop();
    assert.equal(existsSync(q.dirs.root), false);

    const dirs = await makeDirs();
    t.after(() => removeDirs(dirs));
    const again = await launch({ binary: fake, dirs });
    await again.stop();
    assert.equal(existsSync(dirs.root), true);
  });

  test('reports a program that ends before its socket opens, with its output', async () => {
    await assert.rejects(launch({ binary: fake, env: { FAKE_QUILLORY: 'exit-early' } }), (error) => {
      assert.match(error.message, /status 3/);
      assert.match(error.message, /cannot open display/);
      return true;
    });
  });

  test('says how to get a binary that was never built', async () => {
    await assert.rejects(launch({ binary: '/nonexistent/quillory' }), /scripts\/build test/);
  });
});

describe('the automation protocol', () => {
  let q;
  before(async () => {
    q = await launch({ binary: fake });
  });
  after(() => q?.stop());

  test('answers', async (t) => {
    const cases = [
      { name: 'a value', call: () => q.evalIn('popup', '1 + 1'), expect: '1 + 1' },
      {
        name: 'a command as the page calls it',
        call: () => q.invoke('history', 'open_settings', { tab: 'account' }),
        expect: { command: 'open_settings', args: { tab: 'account' }, window: 'history' },
      },
      { name: 'raw bytes', call: () => q.invoke('overlay', 'bytes', { data: [0, 1, 255] }), expect: Buffer.from([0, 1, 255]) },
    ];
    for (const { name, call, expect } of cases) {
      await t.test(name, async () => assert.deepEqual(await call(), expect));
    }
  });

  test('an error answer rejects with its text', async () => {
    await assert.rejects(q.evalIn('feedback', 'fail'), { message: 'boom in feedback' });
  });

  test('answers are matched by id, not by arrival', async () => {
    const [late, early] = await Promise.all([q.evalIn('settings', 'delay:300'), q.evalIn('settings', 'delay:0')]);
    assert.equal(late, 'delay:300');
    assert.equal(early, 'delay:0');
  });
});

describe('stop', () => {
  test('a program that exits on SIGTERM gives its own status', async () => {
    const q = await launch({ binary: fake });
    assert.deepEqual(await q.stop(), { code: 0, signal: null });
    assert.equal(await q.exited, 0);
  });

  test('a program that ignores SIGTERM is killed', async () => {
    const q = await launch({ binary: fake, env: { FAKE_QUILLORY: 'ignore-term' } });
    assert.deepEqual(await q.stop({ graceMs: 300 }), { code: null, signal: 'SIGKILL' });
  });

  test('a call in flight fails when the program dies', async (t) => {
    const q = await launch({ binary: fake });
    t.after(() => q.stop());
    const pending = q.evalIn('settings', 'delay:60000');
    process.kill(q.pid, 'SIGKILL');
    await assert.rejects(pending, /closed/);
  });
});

test('a fixture server answers from its routes and records every request', async (t) => {
  const server = await startFixtureServer({ 'POST /v1/echo': (req, res) => sendJson(res, 200, { got: JSON.parse(req.body) }) });
  t.after(() => server.close());

  const echo = await fetch(`${server.url}/v1/echo?x=1`, { method: 'POST', body: '{"a":1}' });
  assert.deepEqual(await echo.json(), { got: { a: 1 } });
  assert.equal((await fetch(`${server.url}/v1/echo`)).status, 404, 'GET matched a POST route');
  assert.deepEqual(
    server.requests.map(({ method, path: p, query, body }) => ({ method, path: p, query, body })),
    [
      { method: 'POST', path: '/v1/echo', query: { x: '1' }, body: '{"a":1}' },
      { method: 'GET', path: '/v1/echo', query: {}, body: '' },
    ],
  );
});
