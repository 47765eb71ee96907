// What the cards benchmark runs inside the popup page, as an init script
// (before any of the page's own code). It measures from outside the page's
// code: it only wraps the stream reader, requestAnimationFrame and watches
// the DOM, so the popup needs no hook of its own.
//
// Arrival: the moment the page's stream reader hands it a chunk that
// completes an "item_delta" event. On screen: the first check of the DOM
// that finds the card showing at least one code point of that delta.
// Painted: the first task after the rendering update that followed (a
// MessageChannel message posted from inside the frame runs only after that
// frame's style, layout and paint), i.e. the frame is on the main thread's
// way to the compositor.

/** One "item_delta" as the page received it and saw it shown. */
export interface DeltaSample {
  readonly index: number;
  /** Code points of the card's text before this delta. */
  readonly offset: number;
  readonly length: number;
  readonly arrivedAt: number;
  /** Code points of the card received but not yet shown when this delta arrived. */
  readonly backlog: number;
  shownAt: number | null;
  paintedAt: number | null;
}

export interface ProbeResult {
  readonly deltas: readonly DeltaSample[];
  /** requestAnimationFrame timestamps from the first delta until every card was fully shown. */
  readonly frames: readonly number[];
  readonly doneAt: number | null;
  readonly finishedAt: number | null;
}

export const PROBE_KEY = "__QY_CARDS_BENCH__";

/**
 * Installed with `page.addInitScript(installCardsProbe, PROBE_KEY)`. It is
 * serialised into the page, so it must not reach anything outside its body.
 */
export function installCardsProbe(key: string): void {
  const now = () => performance.now();
  const deltas: DeltaSample[] = [];
  const frames: number[] = [];
  const received = new Map<number, number>(); // code points received per card
  const shown = new Map<number, number>(); // code points on screen per card
  const pending = new Map<number, DeltaSample[]>(); // deltas not yet on screen, per card
  let doneAt: number | null = null;
  let finishedAt: number | null = null;
  let frameLoop = false;

  // --- Painted: the task after the rendering update of the current frame.
  const nativeRaf = window.requestAnimationFrame.bind(window);
  const afterFrame = new MessageChannel();
  let inFrame = false;
  let awaitingPaint: DeltaSample[] = [];
  afterFrame.port1.onmessage = () => {
    inFrame = false;
    const at = now();
    for (const sample of awaitingPaint) sample.paintedAt = at;
    awaitingPaint = [];
  };
  const markFrame = () => {
    if (inFrame) return;
    inFrame = true;
    afterFrame.port2.postMessage(null);
  };
  window.requestAnimationFrame = (callback: FrameRequestCallback) =>
    nativeRaf((time) => {
      markFrame();
      callback(time);
    });

  const points = (text: string) => Array.from(text).length;

  // --- On screen: what each card's text shows, the typing cursor left out.
  const checkCards = () => {
    const at = now();
    const fresh: DeltaSample[] = [];
    for (const card of document.querySelectorAll<HTMLElement>('[data-slot="reply-card"]')) {
      const index = Number(card.dataset.index);
      const body = card.querySelector('[data-slot="reply-text"]');
      if (body === null || !Number.isInteger(index)) continue;
      let text = body.textContent ?? "";
      const cursor = body.querySelector('[data-slot="cursor"]')?.textContent ?? "";
      if (cursor !== "" && text.endsWith(cursor)) text = text.slice(0, -cursor.length);
      const count = points(text);
      shown.set(index, count);
      const queue = pending.get(index) ?? [];
      while (queue.length > 0 && queue[0]!.offset < count) {
        const sample = queue.shift()!;
        sample.shownAt = at;
        fresh.push(sample);
      }
    }
    if (fresh.length > 0) {
      awaitingPaint.push(...fresh);
      // A change made outside a frame is painted by the next one.
      if (!inFrame) window.requestAnimationFrame(() => {});
    }
    if (finishedAt === null && doneAt !== null && [...received].every(([index, total]) => shown.get(index) === total)) {
      finishedAt = at;
    }
  };

  const startObserving = () => {
    new MutationObserver(checkCards).observe(document.documentElement, {
      childList: true,
      subtree: true,
      characterData: true,
    });
  };
  if (document.documentElement !== null) startObserving();
  else document.addEventListener("readystatechange", startObserving, { once: true });

  // --- Frames: every animation frame from the first delta until all cards are shown.
  const frame = (time: number) => {
    frames.push(time);
    if (finishedAt === null) window.requestAnimationFrame(frame);
  };

  // --- Arrival: parse the event stream as the page's reader receives it.
  const streams = new WeakMap<object, { decoder: TextDecoder; buffer: string }>();
  const onEvent = (name: string, data: string, at: number) => {
    if (name === "done") {
      doneAt = at;
      // Everything may already be on screen, with no DOM change left to report it.
      queueMicrotask(checkCards);
    }
    if (name !== "item_delta") return;
    let parsed: { index?: unknown; text?: unknown };
    try {
      parsed = JSON.parse(data) as typeof parsed;
    } catch {
      return;
    }
    if (typeof parsed.index !== "number" || typeof parsed.text !== "string" || parsed.text === "") return;
    const index = parsed.index;
    const offset = received.get(index) ?? 0;
    const length = points(parsed.text);
    received.set(index, offset + length);
    const sample: DeltaSample = {
      index,
      offset,
      length,
      arrivedAt: at,
      backlog: offset - Math.min(offset, shown.get(index) ?? 0),
      shownAt: null,
      paintedAt: null,
    };
    deltas.push(sample);
    pending.set(index, [...(pending.get(index) ?? []), sample]);
    if (!frameLoop) {
      frameLoop = true;
      window.requestAnimationFrame(frame);
    }
  };
  const onChunk = (reader: object, chunk: Uint8Array, at: number) => {
    let state = streams.get(reader);
    if (state === undefined) {
      state = { decoder: new TextDecoder(), buffer: "" };
      streams.set(reader, state);
    }
    state.buffer += state.decoder.decode(chunk, { stream: true }).replace(/\r\n?/g, "\n");
    let end = state.buffer.indexOf("\n\n");
    while (end !== -1) {
      const block = state.buffer.slice(0, end);
      state.buffer = state.buffer.slice(end + 2);
      let name = "message";
      const data: string[] = [];
      for (const line of block.split("\n")) {
        if (line.startsWith("event:")) name = line.slice(6).trim();
        else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
      }
      onEvent(name, data.join("\n"), at);
      end = state.buffer.indexOf("\n\n");
    }
  };
  const nativeRead = ReadableStreamDefaultReader.prototype.read;
  ReadableStreamDefaultReader.prototype.read = function read(this: ReadableStreamDefaultReader<unknown>) {
    return nativeRead.call(this).then((result) => {
      if (!result.done && result.value instanceof Uint8Array) onChunk(this, result.value, now());
      return result;
    });
  } as typeof nativeRead;

  const result = (): ProbeResult => ({ deltas, frames, doneAt, finishedAt });
  Reflect.set(window, key, { result, finished: () => finishedAt !== null });
}
