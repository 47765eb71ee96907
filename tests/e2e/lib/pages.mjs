// What the end-to-end tests know about the page side of the command channel:
// how to watch the events a page receives and how to use the key-value store
// the way a page does, and how to click in a page with the real pointer.
// Kept in one place so a change of the bridge is one edit.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { waitFor, xdotool } from './quillory.mjs';

const run = promisify(execFile);

/**
 * From now on, records every event the shell dispatches into the window's
 * page. The page's own dispatcher, when it has one, still gets each event; a
 * page that never listens has none, and the probe stands in for it.
 */
export async function installEventProbe(quillory, window) {
  await quillory.evalIn(
    window,
    `(() => {
      if (window.__qyProbe) return;
      window.__qyProbe = [];
      const dispatch = window.__QUILLORY_DISPATCH__;
      window.__QUILLORY_DISPATCH__ = function (...args) {
        try { window.__qyProbe.push(JSON.parse(JSON.stringify(args))); }
        catch { window.__qyProbe.push([String(args[0])]); }
        if (typeof dispatch === 'function') return dispatch.apply(this, args);
      };
    })()`,
  );
}

/** The events the probe saw, as { event, payload }. */
export async function probedEvents(quillory, window) {
  const calls = (await quillory.evalIn(window, 'window.__qyProbe || []')) ?? [];
  return calls.map(toEvent);
}

// The dispatcher may be handed (name, payload), one { event, payload } object,
// or that object as JSON text.
function toEvent(args) {
  let [first, second] = args;
  if (typeof first === 'string' && second === undefined && first.trimStart().startsWith('{')) {
    try {
      first = JSON.parse(first);
    } catch {
      return { event: first, payload: undefined };
    }
  }
  if (typeof first === 'string') return { event: first, payload: second };
  if (first && typeof first === 'object') return { event: first.event ?? first.name, payload: first.payload };
  return { event: undefined, payload: first };
}

// ---------------------------------------------------------------- key-value store

async function openStore(quillory, window, file) {
  return quillory.invoke(window, 'store:load', { path: file, autoSave: true });
}

/** Sets one key of a store file from a window's page and saves the file. */
export async function storeSet(quillory, window, file, key, value) {
  const rid = await openStore(quillory, window, file);
  await quillory.invoke(window, 'store:set', { rid, key, value });
  await quillory.invoke(window, 'store:save', { rid });
}

/** Reads one key of a store file from a window's page (undefined when absent). */
export async function storeGet(quillory, window, file, key) {
  const rid = await openStore(quillory, window, file);
  const answer = await quillory.invoke(window, 'store:get', { rid, key });
  // Either the value itself or [value, exists].
  if (Array.isArray(answer) && answer.length === 2 && typeof answer[1] === 'boolean') {
    return answer[1] ? answer[0] : undefined;
  }
  return answer ?? undefined;
}

// ---------------------------------------------------------------- the page's own transport

// `key`: 'launch' sends the key the shell gave this page, 'launch-altered'
// that key with its last hex digit changed (same length), null sends none,
// any other text is sent as it stands.
function keyExpression(key) {
  if (key === 'launch') return 'window.__QUILLORY_IPC__.key';
  if (key === 'launch-altered') return "window.__QUILLORY_IPC__.key.replace(/.$/, (d) => (d === '0' ? '1' : '0'))";
  return JSON.stringify(key);
}

/**
 * Calls a command the way a page's bridge does over the ipc scheme.
 * Resolves with { status, body } or { rejected } when the fetch itself fails.
 */
export function fetchCommand(quillory, window, command, args = {}, { key = 'launch' } = {}) {
  return quillory.evalIn(
    window,
    `(async () => {
      const key = ${keyExpression(key)};
      const headers = { 'Content-Type': 'application/json', 'Quillory-Window': window.__QUILLORY_IPC__.label };
      if (key !== null) headers['Quillory-Invoke-Key'] = key;
      return fetch('ipc://localhost/' + encodeURIComponent(${JSON.stringify(command)}), {
        method: 'POST', headers, body: ${JSON.stringify(JSON.stringify(args))},
      }).then(async (r) => ({ status: r.status, body: await r.text() }), (e) => ({ rejected: String(e) }));
    })()`,
  );
}

/**
 * Calls a command through the fallback script-message handler.
 * Resolves with the handler's reply, or { rejected } when it throws.
 */
export function messageCommand(quillory, window, command, args = {}, { key = 'launch' } = {}) {
  return quillory.evalIn(
    window,
    `(async () => {
      const message = { cmd: ${JSON.stringify(command)}, args: ${JSON.stringify(args)}, label: window.__QUILLORY_IPC__.label };
      const key = ${keyExpression(key)};
      if (key !== null) message.key = key;
      try { return await window.webkit.messageHandlers.quillory.postMessage(message); }
      catch (e) { return { rejected: String(e) }; }
    })()`,
  );
}

// ---------------------------------------------------------------- real pointer

/**
 * Clicks the middle of an element with the real pointer (XTest). `element` is
 * a JavaScript expression giving the element in the window's page; `xid` is
 * the page's X window, whose client area the web view fills at scale 1.
 * `clicks` 2 is a double click: the second click comes 200 ms after the
 * first, inside GTK's double-click time (400 ms by default). `across` is
 * where across the element's width the pointer goes (the middle by default).
 * Resolves with that point in the page's coordinates.
 */
export async function clickElement(quillory, window, xid, element, { clicks = 1, across = 0.5 } = {}) {
  const rect = await quillory.evalIn(
    window,
    `(() => { const e = ${element}; if (!e) return null; e.scrollIntoView({ block: 'nearest' });
      const r = e.getBoundingClientRect(); return [r.x + r.width * ${Number(across)}, r.y + r.height / 2]; })()`,
  );
  if (!rect) throw new Error(`nothing to click in the ${window} page: ${element}`);
  // The client area's own position: a window manager's frame around it does
  // not count. A window just shown may still be on its way to its place:
  // wait until it is on screen and has not moved between two looks.
  const origin = async () => {
    const { stdout: info } = await run('xwininfo', ['-id', String(xid)]);
    const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)?.[1]);
    return [field('Absolute upper-left X'), field('Absolute upper-left Y')];
  };
  let placed;
  await waitFor(
    async () => {
      const [left, top] = await origin();
      const same = placed !== undefined && placed[0] === left && placed[1] === top;
      placed = [left, top];
      return same && left >= 0 && top >= 0;
    },
    { intervalMs: 100, message: `the ${window} window did not settle on screen` },
  );
  const x = Math.round(placed[0] + rect[0]);
  const y = Math.round(placed[1] + rect[1]);
  await xdotool('mousemove', String(x), String(y));
  await xdotool('click', '--repeat', String(clicks), '--delay', '200', '1');
  return { x: rect[0], y: rect[1] };
}
