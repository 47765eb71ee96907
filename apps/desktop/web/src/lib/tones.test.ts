import { describe, expect, it } from "vitest";
import { toneForRequest, toneLabel, type CustomTone } from "./tones";

const TONES: CustomTone[] = [{ id: "t1", name: "Dry wit", instructions: "Deadpan, short." }];

describe("tones", () => {
  it.each([
    ["my-voice", undefined, "My voice"],
    ["preset:diplomatic", { preset: "diplomatic" }, "Diplomatic"],
    ["preset:sarcastic", undefined, "My voice"],
    ["preset:", undefined, "My voice"],
    ["custom:t1", { name: "Dry wit", instructions: "Deadpan, short." }, "Dry wit"],
    ["custom:deleted", undefined, "My voice"],
    ["something-else", undefined, "My voice"],
  ])("%s → request tone %j, label %s", (id, tone, label) => {
    expect(toneForRequest(id, TONES)).toEqual(tone);
    expect(toneLabel(id, TONES)).toBe(label);
  });
});
