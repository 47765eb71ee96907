import { fileURLToPath } from "node:url";
import { build } from "vite";
import type { TestProject } from "vitest/node";
import { PAGETEST_MODE, PAGETEST_OUT_DIR } from "../../../vite.config.ts";
import { servePages } from "./server.ts";

declare module "vitest" {
  export interface ProvidedContext {
    pagesOrigin: string;
    pagesDir: string;
  }
}

// Builds the pages once with the fake shell and serves them for every test file.
export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  await build({
    configFile: fileURLToPath(new URL("../../../vite.config.ts", import.meta.url)),
    mode: PAGETEST_MODE,
    logLevel: "warn",
  });
  const server = await servePages(PAGETEST_OUT_DIR);
  project.provide("pagesOrigin", server.origin);
  project.provide("pagesDir", PAGETEST_OUT_DIR);
  return () => server.close();
}
