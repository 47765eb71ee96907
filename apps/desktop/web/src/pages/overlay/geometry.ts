// Geometry of a region selection: pointer positions in CSS px (client
// coordinates) on one side, pixels of the frozen frame on the other. Kept free
// of the DOM so the arithmetic can be checked with tables.

export interface Point {
  readonly x: number;
  readonly y: number;
}

export interface Rect {
  readonly x: number;
  readonly y: number;
  readonly width: number;
  readonly height: number;
}

export interface Size {
  readonly width: number;
  readonly height: number;
}

/** A selection narrower or lower than this, in frame pixels, is dropped. */
export const MIN_SELECTION_PX = 8;

/** Distance of the toast below the display's top safe-area inset. */
export const TOAST_INSET_OFFSET_PX = 14;
/** Distance of the toast from the top on a display without an inset. */
export const TOAST_TOP_PX = 24;

/** The rectangle spanned by two points, whichever way the drag went. */
export function normalizeRect(a: Point, b: Point): Rect {
  return {
    x: Math.min(a.x, b.x),
    y: Math.min(a.y, b.y),
    width: Math.abs(a.x - b.x),
    height: Math.abs(a.y - b.y),
  };
}

/** Keeps a point inside a box, so a drag that left the window ends on its edge. */
export function clampPoint(point: Point, box: Rect): Point {
  return {
    x: Math.min(Math.max(point.x, box.x), box.x + box.width),
    y: Math.min(Math.max(point.y, box.y), box.y + box.height),
  };
}

// Math.round already sends halves up (2.5 → 3), which is the rule we want;
// the name keeps that choice visible at the call sites.
const roundHalfUp = (value: number): number => Math.round(value);

/**
 * The selection between two pointer positions, in whole pixels of the frame
 * shown in `box` at its natural size. Both points are clamped to the box first,
 * so the answer never starts left of or above the frame, and it is trimmed so
 * it never reaches past the frame's right or bottom edge either (the rounding
 * of position and size could otherwise add a pixel). Null when the image has
 * no size to convert from.
 */
export function toFramePixels(anchor: Point, current: Point, box: Rect, natural: Size): Rect | null {
  if (!(box.width > 0 && box.height > 0 && natural.width > 0 && natural.height > 0)) return null;
  const selection = normalizeRect(clampPoint(anchor, box), clampPoint(current, box));
  const scaleX = natural.width / box.width;
  const scaleY = natural.height / box.height;
  const x = Math.min(roundHalfUp((selection.x - box.x) * scaleX), natural.width);
  const y = Math.min(roundHalfUp((selection.y - box.y) * scaleY), natural.height);
  return {
    x,
    y,
    width: Math.min(roundHalfUp(selection.width * scaleX), natural.width - x),
    height: Math.min(roundHalfUp(selection.height * scaleY), natural.height - y),
  };
}

/** Whether a selection in frame pixels is large enough to send. */
export function isLargeEnough(rect: Rect): boolean {
  return rect.width >= MIN_SELECTION_PX && rect.height >= MIN_SELECTION_PX;
}

/** The device ratio to draw at: 1 when the browser gives none we can use. */
export function usableRatio(devicePixelRatio: number | undefined): number {
  return typeof devicePixelRatio === "number" && Number.isFinite(devicePixelRatio) && devicePixelRatio > 0
    ? devicePixelRatio
    : 1;
}

/** The canvas's pixel size for a window's inner size: rounded, never below 1. */
export function canvasPixelSize(inner: Size, devicePixelRatio: number | undefined): Size {
  const ratio = usableRatio(devicePixelRatio);
  return {
    width: Math.max(1, Math.round(inner.width * ratio)),
    height: Math.max(1, Math.round(inner.height * ratio)),
  };
}

/** The 1 px outline of a selection, placed on pixel centres so it stays crisp. */
export function outlineRect(selection: Rect): Rect {
  return {
    x: selection.x + 0.5,
    y: selection.y + 0.5,
    width: Math.max(selection.width - 1, 0),
    height: Math.max(selection.height - 1, 0),
  };
}

/**
 * The top inset carried by "capture-start". Anything but a finite number of
 * at least 0 counts as no inset, so a bad payload cannot push the toast off
 * screen.
 */
export function insetOf(payload: unknown): number {
  return typeof payload === "number" && Number.isFinite(payload) && payload > 0 ? payload : 0;
}

/** The toast's distance from the top of the window, in CSS px. */
export function toastTop(inset: number): number {
  return inset > 0 ? inset + TOAST_INSET_OFFSET_PX : TOAST_TOP_PX;
}
