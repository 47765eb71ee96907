import { describe, expect, it } from "vitest";
import { measureScrollFade, scrollFadeMask } from "./use-scroll-fade";

describe("measureScrollFade", () => {
  it.each([
    ["at the very top of a long list", { scrollTop: 0, clientHeight: 100, scrollHeight: 400 }, false, true],
    ["within the 2 px slack of the top", { scrollTop: 2, clientHeight: 100, scrollHeight: 400 }, false, true],
    ["in the middle", { scrollTop: 150, clientHeight: 100, scrollHeight: 400 }, true, true],
    ["at the bottom", { scrollTop: 300, clientHeight: 100, scrollHeight: 400 }, true, false],
    ["within the slack of the bottom", { scrollTop: 298.5, clientHeight: 100, scrollHeight: 400 }, true, false],
    ["on a list shorter than its box", { scrollTop: 0, clientHeight: 100, scrollHeight: 100 }, false, false],
  ])("%s", (_name, element, fadeTop, fadeBottom) => {
    expect(measureScrollFade(element)).toEqual({ fadeTop, fadeBottom });
  });
});

describe("scrollFadeMask", () => {
  const gradient = (body: string) => ({ maskImage: `linear-gradient(to bottom, ${body})`, WebkitMaskImage: `linear-gradient(to bottom, ${body})` });

  it.each([
    ["no fade", false, false, 20, {}],
    ["both ends", true, true, 20, gradient("transparent 0, #000 20px, #000 calc(100% - 20px), transparent 100%")],
    ["the bottom only", false, true, 20, gradient("#000 0, #000 calc(100% - 20px), transparent 100%")],
    ["the top only, 32 px long", true, false, 32, gradient("transparent 0, #000 32px, #000 100%")],
  ])("masks %s", (_name, fadeTop, fadeBottom, size, expected) => {
    expect(scrollFadeMask({ fadeTop, fadeBottom }, size)).toEqual(expected);
  });
});
