import { describe, expect, it } from "vitest";
import { explainVoiceMatch, englishList } from "./explain";
import { featuresOf, linesOf, sentencesOf } from "./features";
import { voiceBaseline, voiceChecks, voiceMatch, type VoiceMatchResult } from "./match";

const SAMPLES = ["hey, can't make it today", "i'm around tomorrow though", "let's sync then", "sounds good"];
const REPLY = "Sure! I'll send the notes tonight.";

describe("the worked example", () => {
  const baseline = voiceBaseline(SAMPLES, ["Learned text that must not count."], false)!;

  it("measures the samples", () => {
    expect(baseline).toMatchObject({ sampleCount: 4, source: "manual" });
    expect(baseline.features).toMatchObject({
      messages: 4,
      lines: 4,
      sentences: 3,
      periodLines: 4,
      capitalStartRate: 0,
      terminalPeriodRate: 0,
      emojiRate: 0,
      exclaimRate: 0,
      contractionRate: 0.75,
      hedgeRate: 0,
      meanWordsPerSentence: 4,
    });
  });

  it("judges five habits and explains the result", () => {
    const checks = voiceChecks(baseline.features, featuresOf([REPLY]));
    expect(checks.map((c) => [c.feature, c.decisive, c.pass])).toEqual([
      ["capital-start", true, false],
      ["terminal-period", true, false],
      ["emoji", true, true],
      ["exclaim", true, false],
      ["contraction", false, true],
      ["hedge", false, true],
      ["sentence-length", true, true],
    ]);
    expect(checks.at(-1)).toMatchObject({ baseline: 4, candidate: 5 });

    const result = voiceMatch(baseline, REPLY);
    expect(result).toEqual({
      decisiveCount: 5,
      differing: ["capital-start", "terminal-period", "exclaim"],
      label: "Voice match 2/5",
      matched: ["emoji", "sentence-length"],
      matchedCount: 2,
      sampleCount: 4,
      source: "manual",
      status: "mixed",
    });
    expect(explainVoiceMatch(result!)).toEqual({
      basis: "Based on 4 How you write samples",
      matches: "Matches emoji and sentence length",
      differs: "Differs on capitalization, periods, and exclamation marks",
      description:
        "Voice match 2/5. Based on 4 How you write samples. Matches emoji and sentence length. Differs on capitalization, periods, and exclamation marks",
    });
  });
});

describe("baseline", () => {
  it.each([
    ["a tone is chosen", SAMPLES, SAMPLES, true, null],
    ["there are no samples at all", [], [], false, null],
    ["only blank samples", ["  ", "\n"], [" "], false, null],
  ])("is none when %s", (_name, manual, learned, tone, expected) => {
    expect(voiceBaseline(manual, learned, tone)).toBe(expected);
  });

  it("uses the learned replies only when there are no manual samples", () => {
    expect(voiceBaseline([" "], ["ok", "fine by me"], false)).toMatchObject({ sampleCount: 2, source: "learned" });
    expect(voiceBaseline(["one"], ["a", "b", "c", "d", "e"], false)).toMatchObject({ sampleCount: 1, source: "manual" });
  });
});

describe("units and features", () => {
  it("splits lines at line feeds only", () => {
    expect(linesOf(["one\r two", "three\n\n four \n"])).toEqual(["one\r two", "three", "four"]);
  });

  it("ends sentences at marks followed by space or the end, keeping parts of 3+ words", () => {
    expect(sentencesOf(["Go now. I said go now!! v1.2 is out today? ok"])).toEqual([
      "I said go now!!",
      "v1.2 is out today?",
    ]);
  });

  it.each([
    ["closers after a question mark are not a period line", ['he asked "why?"'], { periodLines: 0 }],
    ["closers after a period still count as a final period", ["fine (really.)"], { periodLines: 1, terminalPeriodRate: 1 }],
    ["the first letter decides the capital start, after digits", ["2 Apples", "3 pears"], { capitalStartRate: 0.5 }],
    ["lines without letters are left out of capital starts", ["123", "Hi"], { capitalStartRate: 1 }],
    ["an emoji counts per message", ["great 🎉", "ok"], { emojiRate: 0.5 }],
    ["curly apostrophes make contractions", ["we’re close", "it is"], { contractionRate: 0.5 }],
    ["a contraction needs its stem at a word boundary", ["xcan't", "plan'll"], { contractionRate: 0 }],
    ["hedges are whole words, apostrophe optional in i'd say", ["id say yes", "mighty fine", "Kinda"], { hedgeRate: 2 / 3 }],
    ["rates over nothing are 0", [], { capitalStartRate: 0, meanWordsPerSentence: 0, words: 0 }],
  ])("%s", (_name, texts, expected) => {
    expect(featuresOf(texts)).toMatchObject(expected);
  });
});

describe("result", () => {
  const baselineOf = (texts: string[]) => voiceBaseline(texts, [], false);

  it("is none for a blank reply or without a baseline", () => {
    expect(voiceMatch(baselineOf(SAMPLES), "   ")).toBeNull();
    expect(voiceMatch(null, REPLY)).toBeNull();
  });

  it("is none with a single decisive check", () => {
    // Lower-case starts are clear; one period line is too few to judge periods.
    const baseline = baselineOf(["sure thing?", "ok"]);
    expect(voiceChecks(baseline!.features, featuresOf(["fine by me"])).filter((c) => c.decisive)).toHaveLength(1);
    expect(voiceMatch(baseline, "fine by me")).toBeNull();
  });

  it("reads Sounds like you when every decisive check passes", () => {
    const result = voiceMatch(baselineOf(SAMPLES), "yep, i'll send the notes tonight");
    expect(result).toMatchObject({ label: "Sounds like you", status: "full", differing: [] });
    expect(explainVoiceMatch(result!).differs).toBeUndefined();
  });

  it.each([
    ["three messages are too few for the emoji and exclaim low rules", ["no emoji here", "none here", "nor here"], ["emoji", "exclaim"], false],
    ["four messages are enough", ["no emoji here", "none here", "nor here", "still none"], ["emoji", "exclaim"], true],
    ["hedging needs five messages", ["a b c", "d e f", "g h i", "j k l"], ["hedge"], false],
    ["hedging with five messages", ["a b c", "d e f", "g h i", "j k l", "m n o"], ["hedge"], true],
  ])("%s", (_name, samples, features, decisive) => {
    const checks = voiceChecks(featuresOf(samples), featuresOf(["maybe we could meet later today"]));
    for (const feature of features) expect(checks.find((c) => c.feature === feature)?.decisive).toBe(decisive);
  });

  it("has no high rule for hedging", () => {
    const hedgy = ["maybe", "perhaps so", "i think so", "probably", "not sure"];
    expect(voiceChecks(featuresOf(hedgy), featuresOf(["Yes."])).find((c) => c.feature === "hedge")?.decisive).toBe(false);
  });

  it("does not judge periods for a reply that ends with a question mark", () => {
    const checks = voiceChecks(featuresOf(SAMPLES), featuresOf(["Can we talk tomorrow instead?"]));
    expect(checks.find((c) => c.feature === "terminal-period")).toMatchObject({ decisive: false, pass: true });
  });

  it("judges contractions only for replies of 12 words or more", () => {
    const long = "I will send the notes tonight and we can go over them tomorrow morning";
    const short = voiceChecks(featuresOf(SAMPLES), featuresOf(["I will send the notes tonight"]));
    const checks = voiceChecks(featuresOf(SAMPLES), featuresOf([long]));
    expect(short.find((c) => c.feature === "contraction")?.decisive).toBe(false);
    expect(checks.find((c) => c.feature === "contraction")).toMatchObject({ decisive: true, pass: false });
  });
});

describe("explanation", () => {
  const result = (extra: Partial<VoiceMatchResult>): VoiceMatchResult => ({
    decisiveCount: 2,
    differing: [],
    label: "Sounds like you",
    matched: ["emoji", "hedge"],
    matchedCount: 2,
    sampleCount: 1,
    source: "learned",
    status: "full",
    ...extra,
  });

  it.each([
    [{ source: "learned" as const, sampleCount: 1 }, "Based on 1 learned reply"],
    [{ source: "learned" as const, sampleCount: 3 }, "Based on 3 learned replies"],
    [{ source: "manual" as const, sampleCount: 1 }, "Based on 1 How you write sample"],
  ])("names the basis of %j", (extra, basis) => {
    expect(explainVoiceMatch(result(extra)).basis).toBe(basis);
  });

  it("says so when nothing matched", () => {
    const explained = explainVoiceMatch(
      result({ matched: [], differing: ["contraction", "hedge"], label: "Voice match 0/2", status: "mixed" }),
    );
    expect(explained.matches).toBe("No measured habits matched");
    expect(explained.description).toBe(
      "Voice match 0/2. Based on 1 learned reply. No measured habits matched. Differs on contractions and hedging",
    );
  });

  it.each([
    [[], ""],
    [["a"], "a"],
    [["a", "b"], "a and b"],
    [["a", "b", "c", "d"], "a, b, c, and d"],
  ])("joins %j as %j", (items, text) => {
    expect(englishList(items)).toBe(text);
  });
});
