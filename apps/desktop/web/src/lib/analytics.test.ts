import { beforeEach, describe, expect, it } from "vitest";
import { installIdentity, installShell, removeIdentity, ShellRefusal } from "@/testing/fake-fetch";
import { normalizeErrorCode, track } from "./analytics";

describe("normalizeErrorCode", () => {
  it.each([
    ["network", "network"],
    ["auth", "auth"],
    ["http_401", "auth"],
    ["rate_limited", "rate_limited"],
    ["timeout", "timeout"],
    ["no_content", "no_content"],
    ["invalid_draft", "invalid_draft"],
    ["provider_error", "provider"],
    ["invalid_output", "provider"],
    ["provider_http_429", "provider"],
    ["provider_http_", "provider"],
    ["provider_http_503", "provider"],
    ["http_500", "server"],
    ["http_503", "server"],
    ["http_599", "server"],
    ["http_404", "unknown"],
    ["http_5000", "unknown"],
    ["http_50", "unknown"],
    ["http_5xx", "unknown"],
    ["HTTP_503", "unknown"],
    ["", "unknown"],
    ["cancelled", "unknown"],
  ])("maps %j to %s", (code, expected) => {
    expect(normalizeErrorCode(code)).toBe(expected);
  });
});

describe("track", () => {
  beforeEach(() => installIdentity());

  it("hands the event to the shell under the key event", async () => {
    const sent = installShell({ track_analytics: () => null });
    track({ name: "generation_requested", task: "suggest", source: "capture" });
    await expect.poll(() => sent.length).toBe(1);
    expect(sent[0]).toMatchObject({
      cmd: "track_analytics",
      args: { event: { name: "generation_requested", task: "suggest", source: "capture" } },
    });
  });

  it.each([
    ["a refused event", () => installShell({ track_analytics: () => { throw new ShellRefusal("invalid args `event`"); } })],
    ["a page outside the shell", () => removeIdentity()],
  ])("swallows %s without an unhandled rejection", async (_name, arrange) => {
    arrange();
    expect(() => track({ name: "feedback_submitted" })).not.toThrow();
    // Vitest fails the run on an unhandled rejection; give it the chance to surface.
    await new Promise((resolve) => setTimeout(resolve, 10));
  });
});
