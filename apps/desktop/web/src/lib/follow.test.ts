import { describe, expect, it } from "vitest";
import { followFromNow } from "./follow";

// A source whose read answers only when told, and whose changes reach the
// follower at once, as the shell's events may overtake its answers.
function source() {
  const listeners: Array<(value: string) => void> = [];
  let answer: (value: string) => void = () => {};
  let refuse: (error: Error) => void = () => {};
  const reads: string[] = [];
  return {
    reads,
    follow: async (listener: (value: string) => void) => {
      listeners.push(listener);
      return () => listeners.splice(listeners.indexOf(listener), 1);
    },
    read: () => {
      reads.push(listeners.length > 0 ? "after following" : "before following");
      return new Promise<string>((resolve, reject) => {
        answer = resolve;
        refuse = reject;
      });
    },
    change: (value: string) => listeners.forEach((listener) => listener(value)),
    answer: (value: string) => answer(value),
    refuse: () => refuse(new Error("store unavailable")),
    followers: () => listeners.length,
  };
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("following a value from now on", () => {
  it.each([
    { name: "the read alone", steps: ["answer old"], shown: ["old"] },
    { name: "a change before the read's answer", steps: ["change new", "answer old"], shown: ["new"] },
    { name: "a change after the read's answer", steps: ["answer old", "change new"], shown: ["old", "new"] },
    { name: "a failed read, then a change", steps: ["refuse", "change new"], shown: ["new"] },
  ])("$name", async ({ steps, shown }) => {
    const s = source();
    const seen: string[] = [];
    const following = followFromNow(s.follow, s.read, (value) => seen.push(value));
    await tick();
    for (const step of steps) {
      const [what, value = ""] = step.split(" ");
      if (what === "change") s.change(value);
      else if (what === "answer") s.answer(value);
      else s.refuse();
      await tick();
    }
    const stop = await following;
    expect(s.reads).toEqual(["after following"]);
    expect(seen).toEqual(shown);
    stop();
    expect(s.followers()).toBe(0);
  });

  it("rejects when it cannot follow, and does not read", async () => {
    let read = false;
    const failing = followFromNow(
      () => Promise.reject(new Error("no store")),
      async () => ((read = true), "x"),
      () => {},
    );
    await expect(failing).rejects.toThrow("no store");
    expect(read).toBe(false);
  });
});
