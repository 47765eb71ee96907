import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The page benchmarks: run on their own (npm run bench:cards), never with the
// test suites, and they print figures instead of asserting on them.
export default defineConfig({
  root: fileURLToPath(new URL("..", import.meta.url)),
  test: {
    include: ["bench/**/*.bench.ts"],
    environment: "node",
    testTimeout: 600_000,
    disableConsoleIntercept: true,
    fileParallelism: false,
  },
});
