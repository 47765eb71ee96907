// Builds the account test page against the given service origins and serves
// it on 127.0.0.1 under the policy the shell gives its pages: our own scripts
// only, and connections to the service and the sign-in backend.
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { build, type Plugin } from "vite";

const web = fileURLToPath(new URL("../../../", import.meta.url));
const src = resolve(web, "src");

export const ACCOUNT_PAGE = "tests/pages/account/account.html";

export interface BuildSettings {
  readonly apiOrigin: string;
  readonly authOrigin: string;
  readonly projectRef: string;
  readonly publishableKey: string;
}

// Every import of the bridge's transport gets the account page's one.
function accountTransport(): Plugin {
  const real = resolve(src, "shell/transport.ts");
  const replacement = resolve(src, "lib/auth/testing/page-transport.ts");
  return {
    name: "quillory-account-transport",
    enforce: "pre",
    async resolveId(source, importer, options) {
      if (importer === undefined || importer === replacement || !/transport(\.ts)?$/.test(source)) return null;
      const resolved = await this.resolve(source, importer, { ...options, skipSelf: true });
      return resolved?.id === real ? replacement : null;
    },
  };
}

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

export async function buildAndServe(settings: BuildSettings) {
  const outDir = await mkdtemp(join(tmpdir(), "quillory-account-page-"));
  Object.assign(process.env, {
    VITE_API_ORIGIN: settings.apiOrigin,
    VITE_AUTH_ORIGIN: settings.authOrigin,
    VITE_AUTH_PROJECT_REF: settings.projectRef,
    VITE_AUTH_PUBLISHABLE_KEY: settings.publishableKey,
  });
  await build({
    configFile: false,
    root: web,
    mode: "pagetest",
    logLevel: "warn",
    plugins: [react(), tailwindcss(), accountTransport()],
    resolve: { alias: { "@": src } },
    build: {
      outDir,
      emptyOutDir: true,
      modulePreload: { polyfill: false },
      assetsInlineLimit: 0,
      rolldownOptions: { input: { account: resolve(web, ACCOUNT_PAGE) } },
    },
  });
  const policy = [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: blob:",
    `connect-src 'self' ${settings.apiOrigin} ${settings.authOrigin}`,
    "object-src 'none'",
    "base-uri 'none'",
  ].join("; ");
  const server: Server = createServer((request, response) => {
    void (async () => {
      const path = normalize(join(outDir, decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname)));
      const body = path.startsWith(outDir) ? await readFile(path).catch(() => null) : null;
      if (body === null) {
        response.writeHead(404).end();
        return;
      }
      const type = TYPES[extname(path)] ?? "application/octet-stream";
      response.writeHead(200, { "Content-Type": type, ...(type === "text/html" ? { "Content-Security-Policy": policy } : {}) });
      response.end(body);
    })();
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    url: `${origin}/${ACCOUNT_PAGE}`,
    close: async () => {
      await new Promise((done) => server.close(done));
      await rm(outDir, { recursive: true, force: true });
    },
  };
}
