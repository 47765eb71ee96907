import { describe, expect, it } from "vitest";

import { INSTALL_FAILED, installFailedMessage } from "./about-updates";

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
