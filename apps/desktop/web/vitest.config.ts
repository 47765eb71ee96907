import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// Unit tests of the pages' logic; the browser page tests have their own config.
export default defineConfig({
  resolve: { alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) } },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
    restoreMocks: true,
    unstubGlobals: true,
  },
});
