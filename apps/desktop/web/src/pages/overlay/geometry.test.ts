import { describe, expect, it } from "vitest";
import {
  canvasPixelSize,
  clampPoint,
  insetOf,
  isLargeEnough,
  normalizeRect,
  outlineRect,
  toastTop,
  toFramePixels,
  type Point,
  type Rect,
  type Size,
} from "./geometry";

const p = (x: number, y: number): Point => ({ x, y });
const r = (x: number, y: number, width: number, height: number): Rect => ({ x, y, width, height });

describe("normalizeRect", () => {
  it.each<[string, Point, Point]>([
    ["top-left to bottom-right", p(10, 20), p(110, 70)],
    ["bottom-right to top-left", p(110, 70), p(10, 20)],
    ["top-right to bottom-left", p(110, 20), p(10, 70)],
    ["bottom-left to top-right", p(10, 70), p(110, 20)],
  ])("spans the same rectangle for a drag %s", (_, a, b) => {
    expect(normalizeRect(a, b)).toEqual(r(10, 20, 100, 50));
  });

  it("gives an empty rectangle for a click", () => {
    expect(normalizeRect(p(5, 6), p(5, 6))).toEqual(r(5, 6, 0, 0));
  });
});

describe("clampPoint", () => {
  const box = r(10, 20, 100, 50);
  it.each<[Point, Point]>([
    [p(50, 40), p(50, 40)],
    [p(-30, -5), p(10, 20)],
    [p(500, 900), p(110, 70)],
    [p(50, -1), p(50, 20)],
    [p(111, 45), p(110, 45)],
  ])("keeps %j inside the box as %j", (point, expected) => {
    expect(clampPoint(point, box)).toEqual(expected);
  });
});

describe("toFramePixels", () => {
  const window400x300 = r(0, 0, 400, 300);
  const frame1x: Size = { width: 400, height: 300 };
  const frame2x: Size = { width: 800, height: 600 };

  it.each<[string, Point, Point, Rect, Size, Rect]>([
    ["a drag at ratio 1", p(100, 100), p(300, 200), window400x300, frame1x, r(100, 100, 200, 100)],
    ["a drag at ratio 2", p(100, 100), p(300, 200), window400x300, frame2x, r(200, 200, 400, 200)],
    ["the same drag backwards", p(300, 200), p(100, 100), window400x300, frame2x, r(200, 200, 400, 200)],
    ["a drag at ratio 1.25", p(10, 10), p(90, 50), r(0, 0, 1920, 1080), { width: 2400, height: 1350 }, r(13, 13, 100, 50)],
    ["halves rounded up", p(0.25, 0.25), p(1.5, 1.25), window400x300, frame2x, r(1, 1, 3, 2)],
    ["a box that does not start at the origin", p(60, 70), p(160, 120), r(50, 40, 200, 150), { width: 400, height: 300 }, r(20, 60, 200, 100)],
    ["a frame wider than its box on one axis", p(0, 0), p(100, 100), r(0, 0, 200, 200), { width: 400, height: 200 }, r(0, 0, 200, 100)],
  ])("converts %s", (_, anchor, current, box, natural, expected) => {
    expect(toFramePixels(anchor, current, box, natural)).toEqual(expected);
  });

  it.each<[string, Point, Point, Rect]>([
    ["above and left of the window", p(300, 200), p(-40, -30), r(0, 0, 600, 400)],
    ["below and right of the window", p(100, 50), p(1000, 1000), r(200, 100, 600, 500)],
    ["started outside, ended outside", p(-10, -10), p(900, 900), r(0, 0, 800, 600)],
  ])("clamps a drag that left the window %s to the frame", (_, anchor, current, expected) => {
    const rect = toFramePixels(anchor, current, window400x300, frame2x);
    expect(rect).toEqual(expected);
  });

  it("never reaches past the frame's edge when position and size both round up", () => {
    // x = 0.5 → 1 and width = 399.5 → 400 would end at 401 in a 400 px frame.
    const rect = toFramePixels(p(0.5, 0.5), p(400, 300), window400x300, frame1x);
    expect(rect).toEqual(r(1, 1, 399, 299));
  });

  it.each<[string, Rect, Size]>([
    ["a box without width", r(0, 0, 0, 300), frame1x],
    ["a box without height", r(0, 0, 400, 0), frame1x],
    ["an image not decoded yet", window400x300, { width: 0, height: 0 }],
  ])("has nothing to convert for %s", (_, box, natural) => {
    expect(toFramePixels(p(10, 10), p(100, 100), box, natural)).toBeNull();
  });
});

describe("minimum selection", () => {
  it.each<[string, Rect, boolean]>([
    ["8 × 8", r(0, 0, 8, 8), true],
    ["7 wide", r(0, 0, 7, 100), false],
    ["7 high", r(0, 0, 100, 7), false],
    ["a click", r(5, 5, 0, 0), false],
  ])("%s → %s", (_, rect, expected) => {
    expect(isLargeEnough(rect)).toBe(expected);
  });

  it.each<[number, boolean]>([
    [3, false],
    [4, true],
  ])("a drag of %i CSS px at ratio 2 is sent: %s", (length, sent) => {
    const rect = toFramePixels(p(100, 100), p(100 + length, 100 + length), r(0, 0, 400, 300), { width: 800, height: 600 });
    expect(rect).not.toBeNull();
    expect(isLargeEnough(rect!)).toBe(sent);
  });
});

describe("canvasPixelSize", () => {
  it.each<[Size, number | undefined, Size]>([
    [{ width: 400, height: 300 }, 1, { width: 400, height: 300 }],
    [{ width: 400, height: 300 }, 2, { width: 800, height: 600 }],
    [{ width: 333, height: 101 }, 1.5, { width: 500, height: 152 }],
    [{ width: 400, height: 300 }, undefined, { width: 400, height: 300 }],
    [{ width: 400, height: 300 }, 0, { width: 400, height: 300 }],
    [{ width: 400, height: 300 }, Number.NaN, { width: 400, height: 300 }],
    [{ width: 0, height: 0 }, 2, { width: 1, height: 1 }],
  ])("sizes a %j window at ratio %s as %j", (inner, ratio, expected) => {
    expect(canvasPixelSize(inner, ratio)).toEqual(expected);
  });
});

describe("outlineRect", () => {
  it.each<[Rect, Rect]>([
    [r(10, 20, 100, 50), r(10.5, 20.5, 99, 49)],
    [r(10, 20, 1, 1), r(10.5, 20.5, 0, 0)],
    [r(10, 20, 0, 0), r(10.5, 20.5, 0, 0)],
  ])("outlines %j on pixel centres as %j", (selection, expected) => {
    expect(outlineRect(selection)).toEqual(expected);
  });
});

describe("toast position", () => {
  it.each<[unknown, number]>([
    [32, 46],
    [0, 24],
    [null, 24],
    ["32", 24],
    [-5, 24],
    [Number.POSITIVE_INFINITY, 24],
    [Number.NaN, 24],
  ])("with the inset %j sits at %i px", (payload, top) => {
    expect(toastTop(insetOf(payload))).toBe(top);
  });
});
