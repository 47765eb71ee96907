import { defineConfig } from "vitest/config";

// Page tests: the pages built with the fake shell, served on 127.0.0.1 and
// driven in headless Chromium.
export default defineConfig({
  test: {
    include: ["tests/pages/**/*.test.ts"],
    environment: "node",
    globalSetup: ["tests/pages/harness/global-setup.ts"],
    // Time limits catch a hung test; they never measure speed. A page on a
    // loaded two-core machine is slow to stream, animate and settle, and a
    // poll ends as soon as what it waits for is there.
    testTimeout: 60_000,
    hookTimeout: 120_000,
    expect: { poll: { timeout: 15_000 } },
    fileParallelism: true,
  },
});
