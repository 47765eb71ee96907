// Serves a page build on 127.0.0.1 the way the shell's asset scheme does:
// the same path fallbacks and a Content-Security-Policy on every HTML page
// that allows our own script files and nothing inline.
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";

export const PAGE_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob:",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "frame-ancestors 'none'",
].join("; ");

export const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".json": "application/json",
  ".png": "image/png",
};

async function readAsset(root: string, key: string): Promise<Buffer | null> {
  const path = normalize(join(root, key));
  if (!path.startsWith(root)) return null;
  try {
    return await readFile(path);
  } catch {
    return null;
  }
}

export async function servePages(root: string): Promise<{ origin: string; close(): Promise<void> }> {
  const server: Server = createServer((request, response) => {
    void (async () => {
      // Chromium asks for a favicon on its own; the shell's web views do not.
      if (request.url === "/favicon.ico") {
        response.writeHead(204).end();
        return;
      }
      let key = new URL(request.url ?? "/", "http://127.0.0.1").pathname.replace(/\/$/, "");
      key = decodeURIComponent(key).replace(/^\//, "") || "index.html";
      for (const candidate of [key, `${key}.html`, `${key}/index.html`]) {
        const body = await readAsset(root, candidate);
        if (body === null) continue;
        const type = CONTENT_TYPES[extname(candidate)] ?? "application/octet-stream";
        const headers: Record<string, string> = { "Content-Type": type, "Cache-Control": "no-store" };
        if (type === "text/html") headers["Content-Security-Policy"] = PAGE_POLICY;
        response.writeHead(200, headers).end(body);
        return;
      }
      response.writeHead(404, { "Content-Type": "text/plain" }).end(`no asset for ${key}`);
    })();
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve, reject) => server.close((error) => (error ? reject(error) : resolve()))),
  };
}
