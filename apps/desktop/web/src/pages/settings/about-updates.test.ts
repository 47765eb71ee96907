import { describe, expect, it } from "vitest";

import { CHECK_FAILED, INSTALL_FAILED, installFailedMessage, stateOfCheck } from "./about-updates";

describe("installFailedMessage", () => {
  it.each([
    ["The signature verification failed", INSTALL_FAILED],
    ["Failed to move the new app into place", INSTALL_FAILED],
    [new Error("the previous app is kept at /nowhere"), INSTALL_FAILED],
    [
      "Invalid cross-device link (os error 18); the previous app is kept at /opt/.Quillory.backup-a1B2c3/Quillory",
      `${INSTALL_FAILED} The previous version is kept at /opt/.Quillory.backup-a1B2c3/Quillory`,
    ],
    [
      "Failed to move the new app into place: Permission denied (os error 13); the previous app is kept at /opt/.Q.backup-x/Q",
      `${INSTALL_FAILED} The previous version is kept at /opt/.Q.backup-x/Q`,
    ],
  ])("%j shows %j", (error, shown) => {
    expect(installFailedMessage(error)).toBe(shown);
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
