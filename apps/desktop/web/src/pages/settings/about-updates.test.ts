import { describe, expect, it } from "vitest";

import { CHECK_FAILED, INSTALL_FAILED, installFailure, stateOfCheck } from "./about-updates";

describe("installFailure", () => {
  // The shell's words go under the fixed text as they are: they name what
  // stopped the install and the way out.
  const mine =
    "/home/u/Apps holds the app together with my-notes.txt, which is not part of Quillory; move Quillory to a folder of its own";
  it.each([
    [mine, { kind: "failed", message: INSTALL_FAILED, reason: mine }],
    ["Failed to move the new app into place", { kind: "failed", message: INSTALL_FAILED, reason: "Failed to move the new app into place" }],
    [
      "Invalid cross-device link (os error 18); the previous app is kept at /opt/.Quillory.backup-a1B2c3/Quillory",
      {
        kind: "failed",
        message: INSTALL_FAILED,
        reason: "Invalid cross-device link (os error 18); the previous app is kept at /opt/.Quillory.backup-a1B2c3/Quillory",
      },
    ],
    [new Error("the update is no longer available; check again"), { kind: "failed", message: INSTALL_FAILED, reason: "the update is no longer available; check again" }],
    ["  ", { kind: "failed", message: INSTALL_FAILED }],
    [{ code: 7 }, { kind: "failed", message: INSTALL_FAILED }],
  ])("%j shows %j", (error, state) => {
    expect(installFailure(error)).toEqual(state);
  });
});

describe("stateOfCheck", () => {
  it.each([
    [{ status: "upToDate", currentVersion: "0.1.4" }, { kind: "upToDate" }],
    [
      { status: "available", currentVersion: "0.1.4", version: "0.1.5", notes: "Faster." },
      { kind: "available", version: "0.1.5", notes: "Faster." },
    ],
    // Another install already put a newer version in the app's folder.
    [{ status: "installed", currentVersion: "0.1.4", version: "0.1.6" }, { kind: "installed", version: "0.1.6" }],
    [{ status: "installed", currentVersion: "0.1.4" }, { kind: "failed", message: CHECK_FAILED }],
    [{ status: "sideways" }, { kind: "failed", message: CHECK_FAILED }],
  ])("%j leads to %j", (answer, state) => {
    expect(stateOfCheck(answer)).toEqual(state);
  });
});
