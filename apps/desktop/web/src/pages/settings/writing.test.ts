import { describe, expect, it } from "vitest";
import { learnedCountText, samplesToSave, tonesToSave } from "./writing";

describe("lists handed to the account sync", () => {
  it("trims samples and drops blank ones", () => {
    expect(samplesToSave(["  hi there ", "", "   ", "ok"])).toEqual(["hi there", "ok"]);
  });

  it("keeps only tones with a name and instructions, trimmed", () => {
    const tones = [
      { id: "a", name: " Blunt ", instructions: " Short. " },
      { id: "b", name: "Nameonly", instructions: "  " },
      { id: "c", name: "", instructions: "No name" },
    ];
    expect(tonesToSave(tones)).toEqual([{ id: "a", name: "Blunt", instructions: "Short." }]);
  });

  it.each([
    [0, "0 learned replies"],
    [1, "1 learned reply"],
    [2, "2 learned replies"],
  ])("%i → %s", (count, text) => {
    expect(learnedCountText(count)).toBe(text);
  });
});
