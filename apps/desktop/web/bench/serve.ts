// Serves the benchmark's page build on 127.0.0.1 under the page policy of the
// page tests, widened only to let the popup reach the service stand-in.
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, sep } from "node:path";
import { CONTENT_TYPES, PAGE_POLICY } from "../tests/pages/harness/server.ts";

export async function serveBench(root: string, serviceOrigin: string): Promise<{ origin: string; close(): Promise<void> }> {
  const policy = PAGE_POLICY.replace("connect-src 'self'", `connect-src 'self' ${serviceOrigin}`);
  const server = createServer((request, response) => {
    // Chromium asks for a favicon on its own; the shell's web views do not.
    if (request.url === "/favicon.ico") {
      response.writeHead(204).end();
      return;
    }
    const key = decodeURIComponent(new URL(request.url ?? "/", "http://127.0.0.1").pathname).replace(/^\/+/, "");
    const path = normalize(join(root, key));
    if (!path.startsWith(root + sep)) {
      response.writeHead(404).end();
      return;
    }
    readFile(path).then(
      (body) => {
        const type = CONTENT_TYPES[extname(path)] ?? "application/octet-stream";
        const headers: Record<string, string> = { "Content-Type": type, "Cache-Control": "no-store" };
        if (type === "text/html") headers["Content-Security-Policy"] = policy;
        response.writeHead(200, headers).end(body);
      },
      () => response.writeHead(404).end(),
    );
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((done, fail) => server.close((error) => (error ? fail(error) : done()))),
  };
}
