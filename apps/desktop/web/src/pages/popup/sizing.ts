// The popup asks the shell for its window height: the page measures what it
// shows in CSS pixels and sends a height only when it differs from the last
// one asked for.
import { useEffect, useRef } from "react";
import { invoke } from "@/shell";
import { logPageError } from "./error-log";

export const COMPACT_HEIGHT = 160;
export const COMPOSER_OFFSET = 64;
export const COMPOSE_MAX_HEIGHT = 352;
export const COMPOSE_COMPOSER_MAX = 256;
export const FOOTER_COMPOSER_MAX = 120;
export const COMPOSE_EXPANDED_HEIGHT = 480;
export const SUGGEST_FLOOR = 560;
export const PROMPT_FLOOR = 240;
export const REFINE_FLOOR = 260;
export const MEASURE_AGAIN_MS = 400;

/**
 * CSS pixels as the shell's window height. A CSS pixel of the web view is
 * one logical pixel of its window, on every platform (WebKitGTK draws a
 * scaled screen at the window's scale factor, as macOS does), and the shell
 * takes logical pixels: scaling by the device pixel ratio here made the
 * popup twice as tall on a scaled screen.
 */
export function windowHeight(css: number): number {
  return Math.ceil(css);
}

/** The compose window height for a composer report `r`; only the part above the compact text area grows it. */
export function composeHeight(report: number): number {
  return Math.min(COMPACT_HEIGHT + windowHeight(Math.max(0, report - COMPOSER_OFFSET)), COMPOSE_MAX_HEIGHT);
}

export type FloorView = "suggest" | "compose" | "refine";

export function floorOf(view: FloorView, promptShown: boolean): number {
  if (promptShown) return PROMPT_FLOOR;
  if (view === "refine") return REFINE_FLOOR;
  return view === "compose" ? COMPOSE_EXPANDED_HEIGHT : SUGGEST_FLOOR;
}

export interface Measurement {
  desiredWindow: number;
  detail: string;
}

/** The window height the content of `main` needs, with the one-line detail for the shell's log. */
export function measureContent(main: HTMLElement, floor: number): Measurement | null {
  if (main.children.length === 0) return null;
  const box = main.getBoundingClientRect();
  let contentBottom = box.top;
  for (const child of Array.from(main.children)) contentBottom = Math.max(contentBottom, child.getBoundingClientRect().bottom);
  const padBottom = Number.parseFloat(getComputedStyle(main).paddingBottom) || 0;
  const needed = contentBottom - box.top + padBottom;
  const viewport = document.documentElement.clientHeight;
  const chrome = viewport - main.clientHeight;
  const desiredCss = Math.max(floor, Math.ceil(chrome + needed));
  const dpr = window.devicePixelRatio;
  const desiredWindow = windowHeight(desiredCss);
  const detail = [
    `viewport=${viewport}`,
    `innerH=${window.innerHeight}`,
    `dpr=${dpr}`,
    `elClient=${main.clientHeight}`,
    `elTop=${box.top.toFixed(1)}`,
    `elBottom=${box.bottom.toFixed(1)}`,
    `contentBottom=${contentBottom.toFixed(1)}`,
    `padBottom=${padBottom}`,
    `chrome=${chrome}`,
    `needed=${needed.toFixed(1)}`,
    `floor=${floor}`,
    `desiredCss=${desiredCss}`,
    `desiredWindow=${desiredWindow}`,
    `children=${main.children.length}`,
  ].join(" ");
  return { desiredWindow, detail };
}

/** The page's only sizing state: the last height asked for or taken over from a layout. */
export class PopupSizing {
  // Nothing was asked yet: start from the compact height, below every floor,
  // so the first measurement of any view is sent.
  lastSentHeight = COMPACT_HEIGHT;

  constructor(private readonly send: (cmd: string, args: Record<string, unknown>) => Promise<unknown> = invoke) {}

  /** Sends a content height when it changed; a failure is logged and not retried. */
  contentHeight(measurement: Measurement | null): void {
    if (measurement === null || measurement.desiredWindow === this.lastSentHeight) return;
    this.lastSentHeight = measurement.desiredWindow;
    this.send("set_popup_content_height", { height: measurement.desiredWindow, detail: measurement.detail }).catch(
      (error: unknown) => logPageError("failed to resize popup to content", error),
    );
  }

  composeHeight(height: number): void {
    if (height === this.lastSentHeight) return;
    this.lastSentHeight = height;
    this.send("set_popup_compose_height", { height }).catch((error: unknown) =>
      logPageError("failed to resize compose popup", error),
    );
  }
}

/**
 * Counts the changes of `keys`, compared one by one, so that a fresh list of
 * the same values on every render is no change.
 */
export function useChangeCount(keys: readonly unknown[]): number {
  const seen = useRef<{ keys: readonly unknown[]; count: number } | null>(null);
  const last = seen.current;
  if (last === null) {
    seen.current = { keys, count: 0 };
    return 0;
  }
  if (last.keys.length === keys.length && last.keys.every((key, i) => Object.is(key, keys[i]))) return last.count;
  seen.current = { keys, count: last.count + 1 };
  return last.count + 1;
}

/**
 * Measures the main area whenever one of `keys` changes and again after
 * 400 ms, and whenever one of its children changes size in between.
 *
 * The measurement of a change waits for the browser's next layout: a fresh
 * size observer reports what it observes right after that layout, so reading
 * the boxes there never forces a layout of its own, and a frame that changes
 * several things measures once. While replies stream, a forced layout on
 * every change made each frame lay the page out twice.
 */
export function useContentSizing(
  sizing: PopupSizing,
  main: HTMLElement | null,
  floor: number,
  keys: readonly unknown[],
  subject: () => number = () => 0,
): void {
  const latest = useRef({ floor, subject });
  latest.current = { floor, subject };
  const change = useChangeCount(keys);
  // A passive effect, like the page's other reactions to a change: the
  // measurement then follows whatever those sent to the shell for it (the
  // capture reveal) and any reset of the last height they made.
  useEffect(() => {
    if (main === null) return;
    // A flow that replaced the screen's subject (a compose start over the
    // suggest view) has set its own layout; this view's size is no longer
    // wanted, and the next render measures what replaces it.
    const measuredFor = latest.current.subject();
    const measure = () => {
      if (latest.current.subject() !== measuredFor) return;
      sizing.contentHeight(measureContent(main, latest.current.floor));
    };
    const timer = setTimeout(measure, MEASURE_AGAIN_MS);
    const observer = new ResizeObserver(() => {
      // The main area is observed only for this first report (its children may all be empty).
      observer.unobserve(main);
      measure();
    });
    observer.observe(main);
    for (const child of Array.from(main.children)) observer.observe(child);
    return () => {
      clearTimeout(timer);
      observer.disconnect();
    };
  }, [sizing, main, change]);
}
