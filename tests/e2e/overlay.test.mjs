// The main road through the real pages: a capture started as the hot key
// would, the overlay page showing the frozen frame, a real pointer drag over
// it, and the popup revealed beside the selection holding the region.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { ONBOARDED, launch, pointerDrag, waitFor } from './lib/quillory.mjs';

const run = promisify(execFile);
const xdotool = (...args) => run('xdotool', args);

test('a drag over the overlay hands the region to the popup', { timeout: 120_000 }, async (t) => {
  const q = await launch({ settings: ONBOARDED });
  t.after(() => q.stop());
  for (const page of ['overlay', 'popup']) await q.waitForPage(page);

  await xdotool('mousemove', '640', '400');
  await q.invoke('popup', 'start_capture_cmd', {});
  // The page reports the frame drawn; the shell then reveals the overlay.
  await waitFor(() => q.windowVisible('Select region'), { message: 'overlay not revealed' });
  const frame = await waitFor(
    () => q.evalIn('overlay', '(() => { const i = document.querySelector("img"); return i && i.complete && i.naturalWidth > 0 ? [i.src.slice(0, 5), i.naturalWidth, i.naturalHeight] : null })()'),
    { message: 'the overlay shows no frame' },
  );
  assert.equal(frame[0], 'blob:');
  const { stdout } = await run('xdotool', ['getdisplaygeometry']);
  const [screenW, screenH] = stdout.trim().split(/\s+/).map(Number);
  assert.deepEqual(frame.slice(1), [screenW, screenH]);

  // A real drag with the pointer, at device pixel ratio 1.
  await pointerDrag([100, 120], [340, 280]);

  await waitFor(() => q.windowVisible('Quillory'), { message: 'popup not revealed' });
  assert.equal(await q.windowVisible('Select region'), false);
  const captures = await q.invoke('popup', 'get_captures', {});
  assert.equal(captures.length, 1);
  assert.deepEqual([captures[0].width, captures[0].height], [240, 160]);
});
