import { describe, expect, it } from "vitest";
import { PopupSizing, composeHeight, floorOf, windowHeight } from "./sizing";

describe("window heights", () => {
  it.each([
    [612.3, 613],
    [500, 500],
  ])("%f CSS px asks for a window height of %i", (css, expected) => {
    expect(windowHeight(css)).toBe(expected);
  });

  it.each([
    [64, 160],
    [40, 160],
    [200, 296],
    [300, 352],
  ])("a compose composer of %i px gives a compose height of %i", (report, expected) => {
    expect(composeHeight(report)).toBe(expected);
  });

  it.each([
    ["suggest", false, 560],
    ["compose", false, 480],
    ["refine", false, 260],
    ["suggest", true, 240],
  ] as const)("the %s view (prompt %s) has a floor of %i", (view, prompt, floor) => {
    expect(floorOf(view, prompt)).toBe(floor);
  });
});

describe("PopupSizing", () => {
  it("starts from the compact height and sends a height only when it differs from the last one asked for, even after a failure", async () => {
    const sent: Array<[string, Record<string, unknown>]> = [];
    let fail = false;
    const sizing = new PopupSizing(async (cmd, args) => {
      sent.push([cmd, args]);
      if (fail) throw new Error("no window");
    });
    sizing.contentHeight({ desiredWindow: 160, detail: "-" });
    sizing.contentHeight({ desiredWindow: 560, detail: "a" });
    sizing.contentHeight({ desiredWindow: 700, detail: "b" });
    sizing.contentHeight({ desiredWindow: 700, detail: "c" });
    fail = true;
    sizing.composeHeight(296);
    await Promise.resolve();
    sizing.composeHeight(296);
    expect(sent).toEqual([
      ["set_popup_content_height", { height: 560, detail: "a" }],
      ["set_popup_content_height", { height: 700, detail: "b" }],
      ["set_popup_compose_height", { height: 296 }],
    ]);
  });
});
