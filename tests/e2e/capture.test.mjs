// The capture path of the running program on X servers of its own: the
// overlay laid over the monitor under the pointer (with and without a window
// manager), the frozen frame as an opaque PNG of the screen, the region
// handed to the popup with the screen's pixels, a RandR monitor on part of
// the screen, a screen split into two monitors of which one has no output,
// a 16-bit server, and the shared-memory switch on a server
// without MIT-SHM.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { cut, decodePng, rootPixels } from './lib/pixels.mjs';
import { ONBOARDED, launch, waitFor } from './lib/quillory.mjs';
import { geometry, startXvfb, xrun } from './lib/xserver.mjs';

const slow = { timeout: 120_000 };

/** Position and size of a mapped window with this exact title, or null. */
async function mappedGeometry(display, title) {
  let ids;
  try {
    ids = (await xrun('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], display)).split('\n').filter(Boolean);
  } catch {
    return null;
  }
  for (const id of ids) {
    const { viewable, ...frame } = await geometry(id, display);
    if (viewable) return frame;
  }
  return null;
}

function everyAlphaOpaque(rgba) {
  for (let i = 3; i < rgba.length; i += 4) if (rgba[i] !== 255) return false;
  return true;
}

// ---------------------------------------------------------------- the program

async function launchOn(server, env = {}) {
  const q = await launch({ settings: ONBOARDED, env: { DISPLAY: server.display, ...env } });
  await q.waitForPage('overlay');
  await q.waitForPage('popup');
  return q;
}

/**
 * start_capture_cmd, then the frozen frame as the overlay page fetches it.
 * The command may answer before the capture runs (it first hides a visible
 * popup and comes back for the screen a moment later), so the capture counts
 * as started once the overlay page has drawn its frame and the overlay is up.
 */
async function capture(q, server) {
  assert.equal(await mappedGeometry(server.display, 'Select region'), null, 'no overlay before the capture');
  assert.equal(await q.invoke('overlay', 'start_capture_cmd'), null);
  await waitFor(() => mappedGeometry(server.display, 'Select region'), {
    message: 'the overlay page did not show the frame',
  });
  const png = await q.invoke('overlay', 'get_frame');
  assert.ok(Buffer.isBuffer(png), 'get_frame answers raw bytes');
  return decodePng(png);
}

describe('capture without a window manager', () => {
  let server;
  let q;
  before(async () => {
    server = await startXvfb(['-screen', '0', '1280x800x24']);
    // A plaid root: every region has its own pixels.
    await server.run('xsetroot', ['-mod', '13', '7', '-fg', '#ff8040', '-bg', '#204080']);
    q = await launchOn(server);
  });
  after(async () => {
    await q?.stop();
    await server?.stop();
  });

  test('the frame is the screen, the overlay covers it, the region reaches the popup', slow, async () => {
    const screen = await rootPixels(server.display, 1280, 800);
    await server.run('xdotool', ['mousemove', '640', '400']);

    const frame = await capture(q, server);
    assert.equal(frame.width, 1280);
    assert.equal(frame.height, 800);
    assert.ok(everyAlphaOpaque(frame.rgba), 'every alpha byte is 255');
    assert.ok(frame.rgba.equals(screen), 'the frame holds the screen pixels');

    assert.equal(await q.invoke('overlay', 'overlay_ready'), null);
    const geometry = await waitFor(() => mappedGeometry(server.display, 'Select region'), {
      message: 'the overlay was not mapped',
    });
    assert.deepEqual(geometry, { x: 0, y: 0, width: 1280, height: 800 });

    assert.equal(await q.invoke('overlay', 'select_region', { x: 100, y: 120, width: 300, height: 200 }), null);
    await waitFor(async () => (await mappedGeometry(server.display, 'Select region')) === null, {
      message: 'the overlay stayed up after the selection',
    });
    // A page slow to draw the frame (a cold first run) reports it after the
    // selection: that report must not bring the overlay back.
    await assert.rejects(q.invoke('overlay', 'overlay_ready'), /no selection in progress/);
    assert.equal(await mappedGeometry(server.display, 'Select region'), null, 'a late report revealed the overlay');
    // The popup page takes the hand-over itself and asks to be revealed;
    // taking it here too would race the page.
    await waitFor(() => mappedGeometry(server.display, 'Quillory'), { message: 'the popup was not revealed' });
    const captures = await q.invoke('popup', 'get_captures');
    assert.equal(captures.length, 1);
    assert.equal(captures[0].width, 300);
    assert.equal(captures[0].height, 200);
    const region = decodePng(Buffer.from(captures[0].base64, 'base64'));
    assert.ok(region.rgba.equals(cut(screen, 1280, 100, 120, 300, 200)), 'the region holds the screen pixels');
  });

  test('a selection too small is refused and the overlay stays selecting', slow, async () => {
    await capture(q, server);
    await assert.rejects(q.invoke('overlay', 'select_region', { x: 0, y: 0, width: 7, height: 50 }), /selection too small/);
    assert.ok(await mappedGeometry(server.display, 'Select region'), 'the overlay stays up');
    await assert.rejects(q.invoke('popup', 'add_context'), /capture already in progress/);
    assert.equal(await q.invoke('overlay', 'cancel_capture'), null);
    await assert.rejects(q.invoke('popup', 'get_captures'), /no captures/);
  });
});

describe('capture under a window manager', () => {
  let server;
  let q;
  before(async () => {
    server = await startXvfb(['-screen', '0', '1024x768x24']);
    await server.openbox();
    q = await launchOn(server);
  });
  after(async () => {
    await q?.stop();
    await server?.stop();
  });

  test('the overlay covers the whole monitor, unframed', slow, async () => {
    const frame = await capture(q, server);
    assert.equal(frame.width, 1024);
    assert.equal(frame.height, 768);
    assert.ok(everyAlphaOpaque(frame.rgba));
    assert.equal(await q.invoke('overlay', 'overlay_ready'), null);
    const geometry = await waitFor(() => mappedGeometry(server.display, 'Select region'), {
      message: 'the overlay was not mapped',
    });
    assert.deepEqual(geometry, { x: 0, y: 0, width: 1024, height: 768 });
    assert.equal(await q.invoke('overlay', 'cancel_capture'), null);
  });
});

describe('capture of a RandR monitor', () => {
  let server;
  let q;
  before(async () => {
    server = await startXvfb(['-screen', '0', '1600x900x24', '+extension', 'RANDR']);
    // The screen's one output shows a 1000 x 600 monitor at (400, 200).
    await server.run('xrandr', ['--setmonitor', 'part', '1000/265x600/159+400+200', 'screen']);
    await server.run('xsetroot', ['-mod', '5', '11', '-fg', '#10e0a0', '-bg', '#402010']);
    q = await launchOn(server);
  });
  after(async () => {
    await q?.stop();
    await server?.stop();
  });

  test('the frame and the overlay are that monitor', slow, async () => {
    const screen = await rootPixels(server.display, 1600, 900);
    await server.run('xdotool', ['mousemove', '900', '500']);
    const frame = await capture(q, server);
    assert.equal(frame.width, 1000);
    assert.equal(frame.height, 600);
    assert.ok(frame.rgba.equals(cut(screen, 1600, 400, 200, 1000, 600)));
    assert.equal(await q.invoke('overlay', 'overlay_ready'), null);
    const geometry = await waitFor(() => mappedGeometry(server.display, 'Select region'), {
      message: 'the overlay was not mapped',
    });
    assert.deepEqual(geometry, { x: 400, y: 200, width: 1000, height: 600 });

    // The hand-over's rectangle is in global device pixels.
    assert.equal(await q.invoke('overlay', 'select_region', { x: 10, y: 20, width: 30, height: 40 }), null);
    await waitFor(() => mappedGeometry(server.display, 'Quillory'), { message: 'the popup was not revealed' });
  });
});

describe('capture of a split screen', () => {
  // One 1600 x 600 output split in two, as people split an ultra-wide
  // screen: the left half has the output, the right half none.
  let server;
  let q;
  const split = async (leftWidth) => {
    for (const name of ['LEFT', 'RIGHT']) await server.run('xrandr', ['--delmonitor', name]).catch(() => {});
    const rightWidth = 1600 - leftWidth;
    await server.run('xrandr', ['--setmonitor', 'LEFT', `${leftWidth}/${leftWidth / 4}x600/160+0+0`, 'screen']);
    await server.run('xrandr', ['--setmonitor', 'RIGHT', `${rightWidth}/${rightWidth / 4}x600/160+${leftWidth}+0`, 'none']);
  };
  before(async () => {
    server = await startXvfb(['-screen', '0', '1600x600x24', '+extension', 'RANDR']);
    await split(800);
    await server.run('xsetroot', ['-mod', '7', '3', '-fg', '#e04080', '-bg', '#20a040']);
    q = await launchOn(server);
  });
  after(async () => {
    await q?.stop();
    await server?.stop();
  });

  test('the half under the pointer is captured, also after the split changes', slow, async () => {
    const screen = await rootPixels(server.display, 1600, 600);
    // Split in halves, then 1000 + 600 while the program runs.
    for (const [leftWidth, pointerX] of [
      [800, 1200],
      [1000, 1300],
      [1000, 200],
    ]) {
      if (leftWidth !== 800) await split(leftWidth);
      const onRight = pointerX >= leftWidth;
      const [x, width] = onRight ? [leftWidth, 1600 - leftWidth] : [0, leftWidth];
      await server.run('xdotool', ['mousemove', String(pointerX), '300']);
      const frame = await capture(q, server);
      assert.equal(frame.width, width, `split at ${leftWidth}, pointer at ${pointerX}`);
      assert.equal(frame.height, 600);
      assert.ok(frame.rgba.equals(cut(screen, 1600, x, 0, width, 600)), 'the frame is that monitor');
      assert.equal(await q.invoke('overlay', 'overlay_ready'), null);
      const geometry = await waitFor(() => mappedGeometry(server.display, 'Select region'), {
        message: 'the overlay was not mapped',
      });
      assert.deepEqual(geometry, { x, y: 0, width, height: 600 });

      // The popup opens on the same monitor as the selection.
      assert.equal(await q.invoke('overlay', 'select_region', { x: 20, y: 20, width: 100, height: 80 }), null);
      const popup = await waitFor(() => mappedGeometry(server.display, 'Quillory'), {
        message: 'the popup was not revealed',
      });
      assert.ok(popup.x >= x && popup.x + popup.width <= x + width, `the popup at ${popup.x} left the monitor`);
      assert.equal(await q.invoke('popup', 'hide_popup', {}), null);
      await waitFor(async () => (await mappedGeometry(server.display, 'Quillory')) === null, {
        message: 'the popup stayed up',
      });
    }
  });
});

describe('capture on a 16-bit server', () => {
  let server;
  let q;
  before(async () => {
    server = await startXvfb(['-screen', '0', '800x600x16']);
    // Colours that 5-6-5 storage keeps exactly.
    await server.run('xsetroot', ['-mod', '9', '4', '-fg', '#ff0000', '-bg', '#0000ff']);
    q = await launchOn(server);
  });
  after(async () => {
    await q?.stop();
    await server?.stop();
  });

  test('the frame is full RGBA with the screen colours', slow, async () => {
    const frame = await capture(q, server);
    assert.equal(frame.width, 800);
    assert.equal(frame.height, 600);
    assert.ok(everyAlphaOpaque(frame.rgba));
    const colours = new Set();
    for (let i = 0; i < frame.rgba.length; i += 4) colours.add(frame.rgba.readUInt32BE(i));
    assert.deepEqual([...colours].sort(), [0x0000ffff, 0xff0000ff].sort());
    assert.equal(await q.invoke('overlay', 'cancel_capture'), null);
  });
});

describe('capture on a server without MIT-SHM', () => {
  let server;
  before(async () => {
    server = await startXvfb(['-screen', '0', '640x480x24', '-extension', 'MIT-SHM']);
  });
  after(async () => server?.stop());

  test('QY_CAPTURE_API=rect answers the error, the default order still captures', slow, async () => {
    let q = await launchOn(server, { QY_CAPTURE_API: 'rect' });
    try {
      await assert.rejects(q.invoke('overlay', 'start_capture_cmd'), /^Error: XShmGetImage needs the MIT-SHM extension$/);
      await assert.rejects(q.invoke('overlay', 'get_frame'), /no capture session/);
    } finally {
      await q.stop();
    }
    q = await launchOn(server);
    try {
      const frame = await capture(q, server);
      assert.equal(frame.width, 640);
      assert.ok(everyAlphaOpaque(frame.rgba));
    } finally {
      await q.stop();
    }
  });
});
