// Where the popup and its recent-drafts sidebar land as real windows: the
// compose popup centred with the sidebar at its left, the sidebar following a
// moved popup, the capture popup beside the selection, no sidebar on a narrow
// monitor, and the group hiding on focus loss only when the user asked for it.
// Positions are read back from the X server, not from the program.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { launch, ONBOARDED, waitFor } from './lib/quillory.mjs';
import { findWindowOfRole, geometry, landsAt, startXvfb, windowOfRole, xrun, xtry } from './lib/xserver.mjs';

const slow = { timeout: 120_000 };
// Long enough for a wrongly armed 40 ms focus-loss hide to have happened.
const SETTLE_MS = 800;

/**
 * Sends a sizing request the way a page would and waits for its effect,
 * asking again when it does not come: the real page may send its own size
 * meanwhile. Each try gets time to finish (a resize may be animated), since
 * asking again restarts it.
 */
async function askUntil(ask, holds, message) {
  await waitFor(
    async () => {
      assert.equal(await ask(), null);
      return waitFor(holds, { timeoutMs: 5000 }).then(
        () => true,
        () => false,
      );
    },
    { timeoutMs: 60_000, message },
  );
}

async function hidden(id, display) {
  await waitFor(async () => !(await geometry(id, display)).viewable, { message: 'the window stayed on screen' });
}

/** Another program's window that takes the focus away from ours. */
async function otherProgram(t, display) {
  const child = spawn('xmessage', ['-geometry', '+40+900', 'another program'], {
    env: display ? { ...process.env, DISPLAY: display } : process.env,
    stdio: 'ignore',
  });
  t.after(() => child.kill());
  const found = await waitFor(
    async () => (await xtry('xdotool', ['search', '--pid', String(child.pid), '--name', '^xmessage$'], display)).stdout.trim(),
    { message: 'xmessage opened no window' },
  );
  const id = Number(found.split('\n')[0]);
  // Settle its own arrival first, so that it cannot take the focus later.
  await waitFor(async () => (await geometry(id, display)).viewable, { message: 'xmessage did not map its window' });
  await activate(id, display);
  return id;
}

async function focused(display) {
  return Number((await xtry('xdotool', ['getwindowfocus'], display)).stdout);
}

async function activate(id, display) {
  // Asked again until it holds: a focus request of ours still on its way to
  // the window manager may land after the first one.
  await waitFor(
    async () => {
      await xtry('xdotool', ['windowactivate', String(id)], display);
      return (await focused(display)) === id;
    },
    { message: 'the other program did not get the focus', intervalMs: 250 },
  );
}

async function startCompose(q) {
  assert.equal(await q.invoke('popup', 'start_compose_cmd', {}), null);
}

// The full-HD test display under openbox, with no panel: the work area is the
// whole 1920 x 1080 monitor, at scale 1.
describe('on the test display', () => {
  let q;
  let popup;
  let sidebar;
  before(async () => {
    q = await launch({ settings: ONBOARDED });
    await q.waitForPage('popup');
    // The panels get their X windows when they are first shown.
    await startCompose(q);
    popup = await windowOfRole(q, 'popup');
    sidebar = await windowOfRole(q, 'compose-history');
  });
  after(() => q?.stop());

  test('compose opens centred 200 points from the top with the sidebar at its left', slow, async () => {
    await startCompose(q);
    // x = (1920 - 680) / 2; the sidebar 12 points left of it, 260 wide.
    await landsAt(popup, { x: 620, y: 200, width: 680, height: 160 });
    await landsAt(sidebar, { x: 348, y: 200, width: 260, height: 320 });
  });

  test('the sidebar follows the popup when it moves and when it grows', slow, async () => {
    await startCompose(q);
    await landsAt(popup, { x: 620, y: 200 });
    await xrun('xdotool', ['windowmove', '--sync', String(popup), '900', '300']);
    await landsAt(sidebar, { x: 628, y: 300, width: 260 });

    // Stands in for the sidebar page's own request, which it may still be
    // sending for its freshly listed drafts: ask until the height holds.
    await askUntil(
      () => q.invoke('popup', 'set_compose_history_height', { height: 900 }),
      async () => (await geometry(sidebar)).height === 580,
      'the sidebar did not grow to the growth limit',
    );
    // Still beside the popup; its height may since have gone back to what the
    // sidebar page itself asks for.
    await landsAt(sidebar, { x: 628, y: 300, width: 260 });
    // Stands in for the popup page's request to grow; the real page may
    // still be sizing its fresh compose view.
    await askUntil(
      () => q.invoke('popup', 'set_popup_layout', { layout: 'composeExpanded', animated: true }),
      async () => (await geometry(popup)).height === 480,
      'the popup did not grow to the expanded layout',
    );
    await landsAt(popup, { x: 900, y: 300, width: 680, height: 480 });
    // The sidebar stays beside it; its height is the sidebar page's to ask for.
    await landsAt(sidebar, { x: 628, y: 300, width: 260 });
  });

  test('the capture popup opens expanded beside the selection, without the sidebar', slow, async () => {
    await startCompose(q);
    await landsAt(sidebar, { x: 348, y: 200 });
    assert.equal(await q.invoke('popup', 'start_capture_cmd', {}), null);
    // The capture runs once the compose group is out of the way.
    await waitFor(
      async () => {
        try {
          return (await q.invoke('overlay', 'select_region', { x: 400, y: 300, width: 200, height: 100 })) === null;
        } catch (error) {
          if (/no capture session/.test(error.message)) return false;
          throw error;
        }
      },
      { message: 'the capture never offered a selection' },
    );
    // The popup page may take the hand-over itself; otherwise take it as it would.
    if ((await q.invoke('popup', 'take_capture_ready', {})) !== null) {
      assert.equal(await q.invoke('popup', 'reveal_capture_popup', {}), null);
    }
    // Right of the selection: 600 + 12; its top level with the selection's.
    // It opens 560 high, but the real page at once sizes it to its content
    // (here the sign-in prompt), so the height is not pinned down here.
    await landsAt(popup, { x: 612, y: 300, width: 440 });
    assert.equal((await geometry(sidebar)).viewable, false);
    await assert.rejects(q.invoke('popup', 'reveal_capture_popup', {}), /no capture popup awaiting reveal/);

    // The content height stays above the growth limit, 70 points over the
    // bottom. Asked until it holds: the page's own measurement of its content
    // may still land after ours.
    const limit = 1080 - 70 - 300;
    await askUntil(
      () => q.invoke('popup', 'set_popup_content_height', { height: 900 }),
      async () => (await geometry(popup)).height === limit,
      'the popup did not grow to the growth limit',
    );
    await landsAt(popup, { x: 612, y: 300, width: 440, height: limit });
  });

  test('losing the focus leaves the group open while closeOnFocusLoss is not true', slow, async (t) => {
    const other = await otherProgram(t);
    await startCompose(q);
    await landsAt(popup, { x: 620, y: 200 });
    await waitFor(async () => (await focused()) === popup, { message: 'the popup did not take the focus' });
    await activate(other);
    await sleep(SETTLE_MS);
    assert.equal((await geometry(popup)).viewable, true);
    assert.equal((await geometry(sidebar)).viewable, true);
  });
});

// With a program of its own: the pages of a group shown and hidden six times
// in quick succession may still be answering when a later test starts.
describe('the sidebar, whatever the order', () => {
  let q;
  let popup;
  let sidebar;
  before(async () => {
    q = await launch({ settings: ONBOARDED });
    await q.waitForPage('popup');
    await startCompose(q);
    popup = await windowOfRole(q, 'popup');
    sidebar = await windowOfRole(q, 'compose-history');
  });
  after(() => q?.stop());

  // The group's show, a move of the popup and the sidebar page's size
  // request reach the program in any order, none waiting for the one before
  // (a user who drags the popup while it is still appearing): the sidebar
  // ends beside the popup, wherever that ends.
  test('the sidebar ends beside the popup whatever order the show, a move and a size request come in', slow, async () => {
    const steps = {
      show: () => q.invoke('popup', 'start_compose_cmd', {}),
      move: () => xrun('xdotool', ['windowmove', String(popup), '900', '300']),
      size: () => q.invoke('compose-history', 'set_compose_history_height', { height: 400 }),
    };
    const orders = [
      ['show', 'move', 'size'],
      ['show', 'size', 'move'],
      ['move', 'show', 'size'],
      ['move', 'size', 'show'],
      ['size', 'show', 'move'],
      ['size', 'move', 'show'],
    ];
    for (const order of orders) {
      assert.equal(await q.invoke('popup', 'hide_popup', {}), null);
      await hidden(popup);
      await hidden(sidebar);
      await Promise.all(order.map((step) => steps[step]()));
      let last;
      await waitFor(
        async () => {
          const [p, s] = [await geometry(popup), await geometry(sidebar)];
          last = { popup: p, sidebar: s };
          // 12 points left of the popup, 260 wide; its top level with the popup's.
          return p.viewable && s.viewable && s.x === p.x - 272 && s.y === p.y;
        },
        { message: `after ${order.join(', ')} the sidebar did not end beside the popup` },
      ).catch((error) => {
        throw new Error(`${error.message}: ${JSON.stringify(last)}`);
      });
    }
  });
});

describe('with closeOnFocusLoss on', () => {
  let q;
  let popup;
  let sidebar;
  before(async () => {
    q = await launch({ settings: { ...ONBOARDED, closeOnFocusLoss: true } });
    await q.waitForPage('popup');
    await startCompose(q);
    popup = await windowOfRole(q, 'popup');
    sidebar = await windowOfRole(q, 'compose-history');
  });
  after(() => q?.stop());

  test('focus moving into the sidebar keeps the group; another program hides it', slow, async (t) => {
    const other = await otherProgram(t);
    // The popup that before() showed loses the focus to it and goes.
    await hidden(popup);
    await startCompose(q);
    await landsAt(sidebar, { x: 348, y: 200 });
    await waitFor(async () => (await focused()) === popup, { message: 'the popup did not take the focus' });

    await xrun('xdotool', ['mousemove', '400', '300', 'click', '1']);
    await waitFor(async () => (await focused()) === sidebar, { message: 'the click gave the sidebar no focus' });
    await sleep(SETTLE_MS);
    assert.equal((await geometry(popup)).viewable, true, 'focus within the group hid it');

    await activate(other);
    await hidden(popup);
    await hidden(sidebar);
  });
});

// A display of its own with one 900 x 700 monitor and no window manager:
// the centred popup leaves no room for the sidebar at its left.
describe('on a narrow monitor', () => {
  let server;
  let q;
  before(async () => {
    server = await startXvfb(['-screen', '0', '900x700x24']);
    q = await launch({ settings: ONBOARDED, env: { DISPLAY: server.display } });
    await q.waitForPage('popup');
  });
  after(async () => {
    await q?.stop();
    await server?.stop();
  });

  test('compose shows the popup alone', slow, async () => {
    const { display } = server;
    await startCompose(q);
    const popup = await windowOfRole(q, 'popup', display);
    await landsAt(popup, { x: (900 - 680) / 2, y: 200, width: 680, height: 160 }, display);
    await sleep(SETTLE_MS);
    const sidebar = await findWindowOfRole(q, 'compose-history', display);
    assert.ok(sidebar === undefined || !(await geometry(sidebar, display)).viewable, 'the sidebar is on screen');
  });
});
