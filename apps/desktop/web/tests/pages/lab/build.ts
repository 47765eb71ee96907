// Builds the lab page (parts that need a real browser, reached through
// window.__LAB__) and serves it under the pages' content policy.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { build } from "vite";
import { servePages } from "../harness/server.ts";

const web = fileURLToPath(new URL("../../../", import.meta.url));
export const LAB_PAGE = "tests/pages/lab/lab.html";

export async function buildAndServeLab(): Promise<{ url: string; close(): Promise<void> }> {
  const outDir = await mkdtemp(join(tmpdir(), "quillory-lab-"));
  await build({
    configFile: false,
    root: web,
    mode: "pagetest",
    logLevel: "warn",
    plugins: [react(), tailwindcss()],
    resolve: { alias: { "@": resolve(web, "src") } },
    build: {
      outDir,
      emptyOutDir: true,
      modulePreload: { polyfill: false },
      assetsInlineLimit: 0,
      chunkSizeWarningLimit: 4096,
      rolldownOptions: { input: { lab: resolve(web, LAB_PAGE) } },
    },
  });
  const server = await servePages(outDir);
  return {
    url: `${server.origin}/${LAB_PAGE}`,
    close: async () => {
      await server.close();
      await rm(outDir, { recursive: true, force: true });
    },
  };
}
