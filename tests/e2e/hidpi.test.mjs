// The program on a scaled 4K screen: a 3840 x 2160 X server with GTK drawing
// at scale 2 (GDK_SCALE=2), so one logical pixel (one CSS pixel in a page) is
// two device pixels. The popup after a capture is as tall as its content, and
// sits beside the selection; the compose group keeps its sizes; the region
// dragged with the real pointer holds the screen's device pixels.
// Geometry is read back from the X server, in device pixels.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { cut, decodePng, rootPixels } from './lib/pixels.mjs';
import { ONBOARDED, launch, waitFor } from './lib/quillory.mjs';
import { geometry, landsAt, startXvfb, windowOfRole } from './lib/xserver.mjs';

const slow = { timeout: 180_000 };
const SCALE = 2;
const SCREEN = { width: 3840, height: 2160 };

/**
 * From now on, notes every content height the popup page asks the shell for,
 * with the CSS height it measured (the "desiredCss" of its detail line).
 */
async function watchContentHeights(q) {
  await q.evalIn(
    'popup',
    `(() => {
      if (window.__qyHeights) return;
      window.__qyHeights = [];
      const fetch = window.fetch;
      window.fetch = function (input, init) {
        const url = String(input && input.url !== undefined ? input.url : input);
        if (url.startsWith('ipc:') && url.endsWith('/set_popup_content_height')) {
          try {
            const args = JSON.parse(init.body);
            const css = Number(/desiredCss=(\\d+)/.exec(args.detail)[1]);
            window.__qyHeights.push({ height: args.height, css });
          } catch {}
        }
        return fetch.apply(this, arguments);
      };
    })()`,
  );
}

describe('on a 3840 x 2160 screen at GDK_SCALE=2', () => {
  let server;
  let q;
  before(async () => {
    server = await startXvfb(['-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`]);
    await server.openbox();
    // A plaid root: every region has its own pixels.
    await server.run('xsetroot', ['-mod', '13', '7', '-fg', '#ff8040', '-bg', '#204080']);
    q = await launch({ settings: ONBOARDED, env: { DISPLAY: server.display, GDK_SCALE: String(SCALE) } });
    await q.waitForPage('overlay');
    await q.waitForPage('popup');
    await q.waitForPage('compose-history');
  });
  after(async () => {
    await q?.stop();
    await server?.stop();
  });

  test('a dragged region holds the device pixels under it; the popup beside it is as tall as its content', slow, async () => {
    const screen = await rootPixels(server.display, SCREEN.width, SCREEN.height);
    await watchContentHeights(q);
    await server.run('xdotool', ['mousemove', '1000', '800']);
    assert.equal(await q.invoke('popup', 'start_capture_cmd', {}), null);
    const overlay = await windowOfRole(q, 'overlay', server.display);
    await landsAt(overlay, { x: 0, y: 0, width: SCREEN.width, height: SCREEN.height }, server.display);
    // The page draws the frame at its natural size, so one CSS pixel of it is
    // two pixels of the screen.
    await waitFor(
      () => q.evalIn('overlay', '(() => { const i = document.querySelector("img"); return !!(i && i.complete && i.naturalWidth === 3840); })()'),
      { message: 'the overlay shows no 4K frame' },
    );
    assert.equal(await q.evalIn('overlay', 'window.devicePixelRatio'), SCALE);

    // A real drag in device pixels, from (200, 240) to (680, 560).
    const from = [200, 240];
    const to = [680, 560];
    const x = (...args) => server.run('xdotool', args.map(String));
    await x('mousemove', ...from);
    await x('mousedown', 1);
    await x('mousemove', (from[0] + to[0]) / 2, (from[1] + to[1]) / 2);
    await x('mousemove', ...to);
    await x('mouseup', 1);

    const popup = await windowOfRole(q, 'popup', server.display);
    // Right of the selection by the 12-pixel gap, level with its top.
    await landsAt(popup, { x: to[0] + 12, y: from[1], width: 440 * SCALE }, server.display);

    const captures = await q.invoke('popup', 'get_captures', {});
    assert.equal(captures.length, 1);
    assert.deepEqual([captures[0].width, captures[0].height], [to[0] - from[0], to[1] - from[1]]);
    const region = decodePng(Buffer.from(captures[0].base64, 'base64'));
    assert.ok(
      region.rgba.equals(cut(screen, SCREEN.width, from[0], from[1], to[0] - from[0], to[1] - from[1])),
      'the region holds the screen pixels under the drag',
    );

    // Signed out, the popup shows its sign-in prompt, far shorter than the
    // 560-point layout it opened in: it shrinks to what the page measured.
    let asked;
    let last;
    try {
      await waitFor(
        async () => {
          const heights = await q.evalIn('popup', 'window.__qyHeights');
          asked = heights.at(-1);
          last = await geometry(popup, server.display);
          return asked !== undefined && last.height === asked.css * SCALE;
        },
        { message: 'the popup did not take its content height' },
      );
    } catch {
      assert.fail(`the page measured ${asked?.css} CSS px and asked for ${asked?.height}; the window is ${last?.height} device px`);
    }
    assert.ok(asked.css < 560, `the content (${asked.css} CSS px) is shorter than the layout`);
    assert.equal(asked.height, asked.css, 'the page asks in CSS pixels');
    assert.equal(await q.evalIn('popup', 'document.documentElement.clientHeight'), asked.css);
  });

  test('the compose group keeps its sizes', slow, async () => {
    assert.equal(await q.invoke('popup', 'start_compose_cmd', {}), null);
    const popup = await windowOfRole(q, 'popup', server.display);
    const sidebar = await windowOfRole(q, 'compose-history', server.display);
    // Centred, 200 points below the top; the sidebar 12 points to its left.
    const left = (SCREEN.width - 680 * SCALE) / 2;
    await landsAt(popup, { x: left, y: 200 * SCALE, width: 680 * SCALE, height: 160 * SCALE }, server.display);
    await landsAt(
      sidebar,
      { x: left - 12 * SCALE - 260 * SCALE, y: 200 * SCALE, width: 260 * SCALE, height: 320 * SCALE },
      server.display,
    );
    // A draft long enough to grow the composer: the popup grows with it, by
    // the composer's growth in points.
    const grown = await q.evalIn(
      'popup',
      `(async () => {
        const area = document.querySelector('textarea');
        const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
        set.call(area, 'line\\n'.repeat(6) + 'end');
        area.dispatchEvent(new Event('input', { bubbles: true }));
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return area.getBoundingClientRect().height;
      })()`,
    );
    assert.ok(grown > 64, `the composer grew (${grown} px)`);
    const expected = Math.min(160 + Math.ceil(grown - 64), 352) * SCALE;
    await landsAt(popup, { x: left, y: 200 * SCALE, width: 680 * SCALE, height: expected }, server.display);
  });
});
