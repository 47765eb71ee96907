import { describe, expect, it } from "vitest";
import {
  learnedCountText,
  samplesAfterSync,
  samplesNotAddedText,
  samplesToSave,
  tonesAfterSync,
  tonesNotAddedText,
  tonesToSave,
} from "./writing";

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

describe("the tab after a sync of the account", () => {
  const tone = (id: string, name = id, instructions = "Say it.") => ({ id, name, instructions });

  it("shows what the sync brought in or left out, and keeps what was changed on screen meanwhile", () => {
    const before = [tone("a"), tone("b"), tone("c")];
    // The account added "x"; "c" did not fit.
    const done = { before, list: [tone("x"), tone("a"), tone("b")] };
    const shown = [tone("a", "a edited"), tone("b"), tone("c"), tone("new", "", "")];
    expect(tonesAfterSync(shown, done)).toEqual([tone("x"), tone("a", "a edited"), tone("b"), tone("new", "", "")]);
    // Nothing new from the account: the screen stays as it is.
    expect(tonesAfterSync(shown, { before, list: before })).toBe(shown);
  });

  it("keeps each sample's key and the blank ones at the end", () => {
    let next = 100;
    const make = (text: string) => ({ key: next++, text });
    const shown = [{ key: 1, text: "  mine " }, { key: 2, text: "" }, { key: 3, text: "typed since" }];
    const done = { before: ["mine"], list: ["theirs", "mine"] };
    expect(samplesAfterSync(shown, done, make)).toEqual([
      { key: 100, text: "theirs" },
      { key: 1, text: "  mine " },
      { key: 3, text: "typed since" },
      { key: 2, text: "" },
    ]);
  });

  it("names what did not fit, samples cut short", () => {
    expect(tonesNotAddedText([tone("a", "Blunt"), tone("b", "Snarky")])).toBe(
      "Kept on this computer only, since 20 is the most tones your account can keep: Blunt, Snarky. Remove a tone to make room.",
    );
    expect(samplesNotAddedText(["Short one", `${"x".repeat(39)} and the rest`])).toBe(
      `Kept on this computer only, since 5 is the most samples your account can keep: “Short one”, “${"x".repeat(39)}…”. Remove a sample to make room.`,
    );
  });
});
