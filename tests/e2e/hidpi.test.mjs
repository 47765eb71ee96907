// The program on a scaled 4K screen: a 3840 x 2160 X server with GTK drawing
// at scale 2 (GDK_SCALE=2), so one logical pixel (one CSS pixel in a page) is
// two device pixels. The popup after a capture is as tall as its content, and
// sits beside the selection; the compose group keeps its sizes; the region
// dragged with the real pointer holds the screen's device pixels.
// Geometry is read back from the X server, in device pixels.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import zlib from 'node:zlib';

import { ONBOARDED, launch, waitFor } from './lib/quillory.mjs';

const slow = { timeout: 180_000 };
const SCALE = 2;
const SCREEN = { width: 3840, height: 2160 };

function run(command, args, display, { encoding = 'utf8' } = {}) {
  return new Promise((resolve, reject) => {
    execFile(
      command,
      args,
      { env: { ...process.env, DISPLAY: display }, encoding, maxBuffer: 256 * 1024 * 1024, timeout: 30_000 },
      (error, stdout, stderr) => {
        if (error) reject(new Error(`${command} ${args.join(' ')}: ${stderr || error.message}`));
        else resolve(stdout);
      },
    );
  });
}

/** Xvfb with one 4K screen on a free display, and openbox on it. */
async function startDisplay() {
  const child = spawn(
    'Xvfb',
    ['-displayfd', '3', '-nolisten', 'tcp', '-noreset', '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] },
  );
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 20_000);
    child.stdio[3].on('data', (chunk) => {
      text += chunk.toString();
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    child.once('exit', () => reject(new Error('Xvfb exited')));
  });
  const display = `:${number}`;
  const wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  await waitFor(async () => /window id/.test(await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], display)), {
    message: 'openbox did not take over the display',
  });
  return {
    display,
    async stop() {
      wm.kill('SIGTERM');
      child.kill('SIGTERM');
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    },
  };
}

/** The X window of one of the program's windows, by its role (the window label). */
async function windowOf(q, label, display) {
  return waitFor(
    async () => {
      const ids = (await run('xdotool', ['search', '--all', '--pid', String(q.pid), '--name', '.*'], display).catch(() => ''))
        .split('\n')
        .filter(Boolean);
      for (const id of ids) {
        if ((await run('xprop', ['-id', id, 'WM_WINDOW_ROLE'], display)).includes(`"${label}"`)) return Number(id);
      }
      return undefined;
    },
    { message: `no "${label}" window` },
  );
}

async function geometry(id, display) {
  const text = await run('xwininfo', ['-id', String(id)], display);
  const field = (name) => Number(text.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  return {
    x: field('Absolute upper-left X'),
    y: field('Absolute upper-left Y'),
    width: field('Width'),
    height: field('Height'),
    viewable: /Map State:\s+IsViewable/.test(text),
  };
}

async function landsAt(id, expected, display) {
  let last;
  try {
    await waitFor(
      async () => {
        last = await geometry(id, display);
        return last.viewable && Object.entries(expected).every(([key, value]) => last[key] === value);
      },
      { message: 'the window did not land' },
    );
  } catch {
    assert.deepEqual(last, { ...last, ...expected, viewable: true }, 'the window did not land where expected');
  }
}

/** The root window's pixels as RGBA, read by ImageMagick (independent of the program). */
async function rootPixels(display) {
  const bytes = await run('import', ['-window', 'root', '-depth', '8', 'rgba:-'], display, { encoding: 'buffer' });
  assert.equal(bytes.length, SCREEN.width * SCREEN.height * 4, 'reference screenshot size');
  return bytes;
}

function cut(rgba, width, x, y, w, h) {
  const out = Buffer.alloc(w * h * 4);
  for (let row = 0; row < h; row++) rgba.copy(out, row * w * 4, ((y + row) * width + x) * 4, ((y + row) * width + x + w) * 4);
  return out;
}

/** Decodes an 8-bit RGBA or RGB PNG (no interlace) into { width, height, rgba }. */
function decodePng(buffer) {
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString('latin1', at + 4, at + 8);
    const data = buffer.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.equal(data[8], 8, 'bit depth');
      channels = { 6: 4, 2: 3 }[data[9]];
      assert.ok(channels, `colour type ${data[9]}`);
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? pixels[y * stride + i - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      const c = y > 0 && i >= channels ? pixels[(y - 1) * stride + i - channels] : 0;
      let predictor = 0;
      if (filter === 1) predictor = a;
      else if (filter === 2) predictor = b;
      else if (filter === 3) predictor = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + i] = (line[i] + predictor) & 0xff;
    }
  }
  if (channels === 4) return { width, height, rgba: pixels };
  const rgba = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    pixels.copy(rgba, i * 4, i * 3, i * 3 + 3);
    rgba[i * 4 + 3] = 255;
  }
  return { width, height, rgba };
}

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
    server = await startDisplay();
    // A plaid root: every region has its own pixels.
    await run('xsetroot', ['-mod', '13', '7', '-fg', '#ff8040', '-bg', '#204080'], server.display);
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
    const screen = await rootPixels(server.display);
    await watchContentHeights(q);
    await run('xdotool', ['mousemove', '1000', '800'], server.display);
    assert.equal(await q.invoke('popup', 'start_capture_cmd', {}), null);
    const overlay = await windowOf(q, 'overlay', server.display);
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
    const x = (...args) => run('xdotool', args.map(String), server.display);
    await x('mousemove', ...from);
    await x('mousedown', 1);
    await x('mousemove', (from[0] + to[0]) / 2, (from[1] + to[1]) / 2);
    await x('mousemove', ...to);
    await x('mouseup', 1);

    const popup = await windowOf(q, 'popup', server.display);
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
    const popup = await windowOf(q, 'popup', server.display);
    const sidebar = await windowOf(q, 'compose-history', server.display);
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
