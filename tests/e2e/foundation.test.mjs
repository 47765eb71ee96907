// The foundation of the running program: its windows at launch, the command
// channel both ways, the shared store, the single instance and the pages'
// security policy.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { startFixtureServer } from '../fixtures/server.mjs';
import {
  CODE_WINDOWS,
  CONFIGURED_WINDOWS,
  ONBOARDED,
  VERSION,
  launch,
  makeDirs,
  readStoreFile,
  removeDirs,
  spawnQuillory,
  waitFor,
  within,
} from './lib/quillory.mjs';
import { fetchCommand, installEventProbe, messageCommand, probedEvents, storeGet, storeSet } from './lib/pages.mjs';

const slow = { timeout: 90_000 };

describe('an onboarded user', () => {
  let q;
  before(async () => {
    q = await launch({ settings: ONBOARDED });
    for (const { label } of CONFIGURED_WINDOWS) await q.waitForPage(label);
  });
  after(() => q?.stop());

  test('launch shows no window, though every page is loaded', slow, async () => {
    // Give a wrongly opened start window time to appear before looking.
    await sleep(1500);
    for (const { label, title } of [...CONFIGURED_WINDOWS, ...CODE_WINDOWS]) {
      assert.deepEqual(await q.findWindows(title, { onlyVisible: true }), [], `"${title}" (${label}) is visible`);
    }
    for (const { label } of CONFIGURED_WINDOWS) {
      assert.equal(await q.evalIn(label, 'document.getElementById("root") !== null'), true, `${label} page`);
    }
  });

  test('a page reads the application version', async () => {
    assert.equal(await q.invoke('settings', 'app:version', {}), VERSION);
  });

  test('an event sent from one page reaches only the window it names', async () => {
    await installEventProbe(q, 'history');
    await installEventProbe(q, 'feedback');
    // Sent over the settings page's own channel, as its bridge would.
    const sent = await fetchCommand(q, 'settings', 'event:emit_to', { target: 'history', event: 'qy-e2e-ping', payload: { n: 1 } });
    assert.equal(sent.status, 200, JSON.stringify(sent));

    const pings = (events) => events.filter((e) => e.event === 'qy-e2e-ping');
    const seen = await waitFor(
      async () => {
        const found = pings(await probedEvents(q, 'history'));
        return found.length > 0 && found;
      },
      { message: 'history saw no "qy-e2e-ping"' },
    );
    assert.deepEqual(seen.map((e) => e.payload), [{ n: 1 }]);
    assert.deepEqual(pings(await probedEvents(q, 'feedback')), [], 'feedback got an event addressed to history');
  });

  test('a command call is answered only with the launch key', async (t) => {
    const refused = (answer) => answer.rejected !== undefined || answer.error !== undefined || answer.status >= 400;
    const cases = [
      { transport: 'ipc scheme', call: fetchCommand, key: 'launch', accepted: (a) => a.status === 200 && JSON.parse(a.body) === VERSION },
      { transport: 'ipc scheme', call: fetchCommand, key: 'not-the-launch-key' },
      { transport: 'ipc scheme', call: fetchCommand, key: 'launch-altered' },
      { transport: 'ipc scheme', call: fetchCommand, key: '' },
      { transport: 'ipc scheme', call: fetchCommand, key: null },
      { transport: 'script message', call: messageCommand, key: 'launch', accepted: (a) => a.ok === VERSION },
      { transport: 'script message', call: messageCommand, key: 'not-the-launch-key' },
      { transport: 'script message', call: messageCommand, key: 'launch-altered' },
      { transport: 'script message', call: messageCommand, key: null },
    ];
    for (const { transport, call, key, accepted } of cases) {
      await t.test(`${transport}, ${key === null ? 'no key' : JSON.stringify(key)}`, async () => {
        const answer = await call(q, 'settings', 'app:version', {}, { key });
        if (accepted) {
          assert.ok(accepted(answer), `refused: ${JSON.stringify(answer)}`);
        } else {
          assert.ok(refused(answer), `accepted: ${JSON.stringify(answer)}`);
          assert.ok(!JSON.stringify(answer).includes(VERSION), `answered the version: ${JSON.stringify(answer)}`);
        }
      });
    }
  });

  test('start-up records app_started, and the logs an issue report collects carry its activity line', async () => {
    const logs = await q.invoke('report-issue', 'collect_diagnostic_logs', {});
    assert.equal(typeof logs, 'string');
    const activity = logs.split('\n').filter((line) => line.includes('[quillory_desktop::activity]'));
    assert.equal(activity.filter((line) => /\[info\] \[quillory_desktop::activity\] app_started$/.test(line)).length, 1, activity.join('\n'));
  });

  test('a page cannot reach a foreign origin', async (t) => {
    const local = await startFixtureServer({ '/': (_req, res) => res.end('reached') });
    t.after(() => local.close());
    const result = await q.evalIn(
      'settings',
      `(async () => {
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) =>
          violations.push({ directive: e.effectiveDirective || e.violatedDirective, blocked: e.blockedURI }));
        const outcomes = {};
        for (const url of ${JSON.stringify(['https://example.com/', `${local.url}/`])}) {
          outcomes[url] = await fetch(url).then((r) => 'loaded ' + r.status, () => 'refused');
        }
        // Violation reports are queued as tasks; let them arrive.
        for (let i = 0; i < 20 && violations.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
        return { outcomes, violations };
      })()`,
    );
    for (const [url, outcome] of Object.entries(result.outcomes)) assert.equal(outcome, 'refused', url);
    assert.equal(local.requests.length, 0, 'the local server was reached');
    assert.ok(
      result.violations.some((v) => v.directive === 'connect-src' && v.blocked.includes('example.com')),
      `no connect-src violation reported: ${JSON.stringify(result.violations)}`,
    );
  });

  test('inline script does not run', async (t) => {
    const cases = [
      {
        name: 'script element',
        js: `const s = document.createElement('script');
             s.textContent = 'window.__qyInlineRan = true;';
             document.head.appendChild(s);`,
      },
      {
        name: 'event handler attribute',
        js: `const img = document.createElement('img');
             img.setAttribute('onerror', 'window.__qyInlineRan = true;');
             img.addEventListener('error', () => { window.__qyErrorFired = true; });
             img.src = 'data:image/png;base64,AAAA';
             document.body.appendChild(img);
             for (let i = 0; i < 40 && !window.__qyErrorFired; i++) await new Promise((r) => setTimeout(r, 25));
             if (!window.__qyErrorFired) throw new Error('the broken image never failed');`,
      },
    ];
    for (const { name, js } of cases) {
      await t.test(name, async () => {
        const result = await q.evalIn(
          'settings',
          `(async () => {
            delete window.__qyInlineRan;
            const violations = [];
            const onViolation = (e) => violations.push(e.effectiveDirective || e.violatedDirective);
            document.addEventListener('securitypolicyviolation', onViolation);
            ${js}
            for (let i = 0; i < 20 && violations.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
            document.removeEventListener('securitypolicyviolation', onViolation);
            return { ran: typeof window.__qyInlineRan, violations };
          })()`,
        );
        assert.equal(result.ran, 'undefined', 'the inline code ran');
        assert.ok(
          result.violations.some((d) => d.startsWith('script-src')),
          `no script-src violation reported: ${JSON.stringify(result.violations)}`,
        );
      });
    }
  });

  test('data: and blob: images still load', async () => {
    const loaded = await q.evalIn(
      'settings',
      `(async () => {
        const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
        const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
        const sources = { data: 'data:image/png;base64,' + png, blob: URL.createObjectURL(new Blob([bytes], { type: 'image/png' })) };
        const result = {};
        for (const [kind, src] of Object.entries(sources)) {
          result[kind] = await new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve('loaded');
            img.onerror = () => resolve('failed');
            img.src = src;
          });
        }
        return result;
      })()`,
    );
    assert.deepEqual(loaded, { data: 'loaded', blob: 'loaded' });
  });
});

// The Settings page titles its window after the selected tab as soon as it
// mounts, so the window is found under the tab it opens on, not under the
// title it is built with.
const settingsVisible = async (q) => (await q.settingsWindows()).length > 0;

test('a fresh install opens onboarding', slow, async (t) => {
  const q = await launch();
  t.after(() => q.stop());
  await waitFor(() => q.windowVisible('Welcome to Quillory'), { message: 'onboarding did not open' });
  assert.equal(await settingsVisible(q), false);
});

test('a store written by one page is read by another and survives a restart', slow, async (t) => {
  const dirs = await makeDirs();
  let first;
  let second;
  t.after(async () => {
    await first?.stop();
    await second?.stop();
    await removeDirs(dirs);
  });
  const value = `written at ${Date.now()}`;

  first = await launch({ dirs, settings: ONBOARDED });
  try {
    await first.waitForPage('settings');
    await first.waitForPage('history');
    await storeSet(first, 'settings', 'settings.json', 'qyE2eNote', value);
    assert.equal(await storeGet(first, 'history', 'settings.json', 'qyE2eNote'), value);
    // The pages' keys live beside the shell's own in one record.
    assert.equal(await storeGet(first, 'history', 'settings.json', 'onboardingCompleted'), true);
  } finally {
    await first.stop();
  }

  const onDisk = await readStoreFile(dirs, 'settings.json');
  assert.equal(onDisk?.qyE2eNote, value, 'settings.json on disk lacks the new key');
  assert.equal(onDisk?.acceptedTermsVersion, ONBOARDED.acceptedTermsVersion, 'the seeded keys were lost');

  second = await launch({ dirs });
  await second.waitForPage('feedback');
  assert.equal(await storeGet(second, 'feedback', 'settings.json', 'qyE2eNote'), value);
});

test('a second launch hands over to the running one and exits', slow, async (t) => {
  const dirs = await makeDirs();
  let first;
  let second;
  t.after(async () => {
    await second?.stop();
    await first?.stop();
    await removeDirs(dirs);
  });
  first = await launch({ dirs, settings: ONBOARDED });
  await first.waitForPage('settings');

  second = spawnQuillory({ dirs });
  const code = await within(second.exited, 10000, 'the second launch did not exit');
  assert.equal(code, 0, `second launch: status ${code}, signal ${second.exitSignal}\n${second.outputTail()}`);

  assert.equal(first.running, true, 'the first instance ended');
  assert.equal(await first.invoke('settings', 'app:version', {}), VERSION);
  // An onboarded user launching again gets Settings from the running instance.
  await waitFor(() => settingsVisible(first), { message: 'Settings did not open in the first instance' });
});
