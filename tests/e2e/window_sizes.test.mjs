// The configured windows at the sizes the configuration gives them, read back
// from the X server: the frame's size, the size hints the window manager
// goes by (WM_NORMAL_HINTS) and whether it offers a resize. Each window is
// opened in turn, so every one after the first opens once others have been
// shown, the road on which a fixed window used to come up at its page's
// height (Give Feedback, then "Report an issue").
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { ONBOARDED, launch, waitFor } from './lib/quillory.mjs';
import { geometry, startXvfb, windowOfRole, xrun } from './lib/xserver.mjs';

const slow = { timeout: 180_000 };

// apps/desktop/shell/config/app_configuration.cpp, in logical pixels.
const CONFIGURED = [
  { label: 'settings', open: 'open_settings', size: [560, 528], min: [520, 420], resizable: true },
  { label: 'onboarding', open: 'open_onboarding', size: [520, 480], min: null, resizable: false },
  { label: 'history', open: 'open_history', size: [760, 500], min: [640, 400], resizable: true },
  { label: 'feedback', open: 'open_feedback', size: [440, 432], min: null, resizable: false },
  { label: 'report-issue', open: 'open_report_issue', size: [440, 440], min: null, resizable: false },
];

/** WM_NORMAL_HINTS as xprop prints them: { min: [w, h] | null, max: [w, h] | null }. */
async function sizeHints(id, display) {
  const text = await xrun('xprop', ['-id', String(id), 'WM_NORMAL_HINTS'], display);
  const pair = (name) => {
    const found = text.match(new RegExp(`program specified ${name} size: (\\d+) by (\\d+)`));
    return found ? [Number(found[1]), Number(found[2])] : null;
  };
  return { min: pair('minimum'), max: pair('maximum') };
}

/** Whether the window manager offers to resize the window (_NET_WM_ALLOWED_ACTIONS). */
async function resizeOffered(id, display) {
  const text = await xrun('xprop', ['-id', String(id), '_NET_WM_ALLOWED_ACTIONS'], display);
  return /_NET_WM_ACTION_RESIZE/.test(text);
}

/** What the page sees of its window: the viewport and whether the document fits in it. */
const PAGE_FIT = `(() => ({
  width: window.innerWidth,
  height: window.innerHeight,
  fits: document.documentElement.scrollHeight <= window.innerHeight && document.documentElement.scrollWidth <= window.innerWidth,
}))()`;

for (const scale of [1, 2]) {
  describe(`every configured window at its configured size, at GDK_SCALE=${scale}`, () => {
    let server;
    let q;
    before(async () => {
      server = await startXvfb(['-screen', '0', `${1600 * scale}x${1000 * scale}x24`]);
      await server.openbox();
      q = await launch({ settings: ONBOARDED, env: { DISPLAY: server.display, GDK_SCALE: String(scale) } });
      for (const { label } of CONFIGURED) await q.waitForPage(label);
    });
    after(async () => {
      await q?.stop();
      await server?.stop();
    });

    for (const w of CONFIGURED) {
      test(`${w.label}: ${w.size.join(' x ')}, ${w.resizable ? `resizable down to ${w.min.join(' x ')}` : 'fixed'}`, slow, async () => {
        assert.equal(await q.invoke(w.label, w.open, {}), null);
        const id = await windowOfRole(q, w.label, server.display);
        const [width, height] = w.size.map((n) => n * scale);
        let frame;
        await waitFor(
          async () => {
            frame = await geometry(id, server.display);
            return frame.viewable && frame.width === width && frame.height === height;
          },
          { message: `${w.label} did not come up` },
        ).catch(() => {});
        assert.deepEqual(
          { width: frame.width, height: frame.height, viewable: frame.viewable },
          { width, height, viewable: true },
          `${w.label} is not at its configured size`,
        );

        const hints = await sizeHints(id, server.display);
        if (w.resizable) {
          assert.deepEqual(hints.min, w.min.map((n) => n * scale), 'minimum size');
          assert.equal(hints.max, null, 'a resizable window has no maximum size');
        } else {
          // Held at its size: the window manager may neither grow nor shrink it.
          assert.deepEqual(hints, { min: [width, height], max: [width, height] }, 'size hints');
        }
        assert.equal(await resizeOffered(id, server.display), w.resizable, 'resize offered');

        // The page lays out in exactly that window and fits in it.
        const fit = await q.evalIn(w.label, PAGE_FIT);
        assert.deepEqual({ width: fit.width, height: fit.height }, { width: w.size[0], height: w.size[1] }, 'viewport');
        if (!w.resizable) assert.equal(fit.fits, true, `the ${w.label} page does not fit its window`);

        await q.invoke(w.label, `hide_${w.label.replace('-', '_')}`, {});
        await waitFor(async () => !(await geometry(id, server.display)).viewable, { message: `${w.label} stayed up` });
      });
    }
  });
}
