import { defineConfig } from "vitest/config";

// Page tests: the pages built with the fake shell, served on 127.0.0.1 and
// driven in headless Chromium.
export default defineConfig({
  test: {
    include: ["tests/pages/**/*.test.ts"],
    environment: "node",
    globalSetup: ["tests/pages/harness/global-setup.ts"],
    testTimeout: 30_000,
    hookTimeout: 120_000,
    fileParallelism: true,
  },
});
