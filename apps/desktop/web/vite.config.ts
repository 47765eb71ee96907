import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";
import { PAGES } from "./config/pages.ts";

const root = fileURLToPath(new URL(".", import.meta.url));
const src = resolve(root, "src");

/** `vite build --mode pagetest`: pages with the in-memory shell, for the browser tests. */
export const PAGETEST_MODE = "pagetest";
// QY_PAGETEST_OUT gives a run its own output directory, so that two page-test
// runs on one machine do not build over each other.
export const PAGETEST_OUT_DIR = resolve(root, process.env.QY_PAGETEST_OUT ?? ".pagetest-dist");
/** `vite build --mode e2e`: the pages of the test build, which talk to the local fixtures (.env.e2e). */
export const E2E_MODE = "e2e";
export const E2E_OUT_DIR = resolve(root, "../../../build/test-dist");

// Swaps the bridge's transport for the fake shell. Matching on the resolved
// file catches every import of it, whatever the relative path used.
function fakeShellTransport(): Plugin {
  const real = resolve(src, "shell/transport.ts");
  const fake = resolve(src, "testing/fake-shell/transport.ts");
  return {
    name: "quillory-fake-shell-transport",
    enforce: "pre",
    async resolveId(source, importer, options) {
      if (importer === undefined || !/transport(\.ts)?$/.test(source)) return null;
      const resolved = await this.resolve(source, importer, { ...options, skipSelf: true });
      return resolved?.id === real ? fake : null;
    },
  };
}

// The shell serves every page under a policy that allows only our own script
// files, so inline code would be dead on arrival: fail the build instead.
function refuseInlineCode(): Plugin {
  return {
    name: "quillory-refuse-inline-code",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type !== "asset" || !file.fileName.endsWith(".html")) continue;
        const html = String(file.source);
        const inlineScript = /<script\b(?![^>]*\ssrc=)[^>]*>/i.test(html);
        const inlineStyle = /<style\b|\sstyle=|\son[a-z]+=/i.test(html);
        if (inlineScript || inlineStyle) this.error(`${file.fileName} carries inline script or style`);
      }
    },
  };
}

export default defineConfig(({ mode }) => {
  const pagetest = mode === PAGETEST_MODE;
  return {
    root,
    base: "/",
    plugins: [react(), tailwindcss(), refuseInlineCode(), ...(pagetest ? [fakeShellTransport()] : [])],
    resolve: { alias: { "@": src } },
    server: { host: "127.0.0.1", port: 5173, strictPort: true },
    build: {
      outDir: pagetest ? PAGETEST_OUT_DIR : mode === E2E_MODE ? E2E_OUT_DIR : resolve(root, "../dist"),
      emptyOutDir: true,
      // The shell's policy allows only our own script files: no inline
      // polyfill script, and no data: URLs for fonts (font-src is 'self').
      modulePreload: { polyfill: false },
      assetsInlineLimit: 0,
      rolldownOptions: {
        input: {
          ...Object.fromEntries(PAGES.map((page) => [page.label, resolve(root, `${page.label}.html`)])),
          ...(pagetest ? { widgets: resolve(src, "testing/gallery/widgets.html") } : {}),
        },
        output: {
          entryFileNames: "assets/[name]-[hash].js",
          chunkFileNames: "assets/[name]-[hash].js",
          assetFileNames: "assets/[name]-[hash][extname]",
        },
      },
    },
  };
});
