// The shell's key-value store in memory, for unit tests of the pages' store
// files. Each file keeps the same resource id for the whole test run, because
// the pages open a file once and keep the handle (see lib/store-files.ts).
import { installShell, ShellRefusal, type Route, type SentRequest } from "./fake-fetch";

const RIDS = new Map<string, number>();

function ridOf(path: string): number {
  let rid = RIDS.get(path);
  if (rid === undefined) {
    rid = RIDS.size + 1;
    RIDS.set(path, rid);
  }
  return rid;
}

export interface FakeStoreShell {
  readonly sent: SentRequest[];
  /** The raw JSON text of a key as the shell would write it, or undefined when the key is missing. */
  json(path: string, key: string): string | undefined;
  value(path: string, key: string): unknown;
  /** Store commands that changed something, as [cmd, path, key]. */
  writes(): Array<[string, string, string]>;
}

/**
 * Installs a shell whose store files start with `files` (path → key → value).
 * Values are kept as JSON text, as on disk, so key order and exact content
 * can be checked. `routes` adds or overrides other commands.
 */
export function installStoreShell(
  files: Record<string, Record<string, unknown>> = {},
  routes: Record<string, Route> = {},
): FakeStoreShell {
  const disk = new Map<string, Map<string, string>>();
  const pathOf = new Map<number, string>();
  for (const [path, keys] of Object.entries(files)) {
    disk.set(path, new Map(Object.entries(keys).map(([k, v]) => [k, JSON.stringify(v)])));
  }
  const fileOf = (args: Record<string, unknown>) => {
    const path = pathOf.get(Number(args.rid));
    if (path === undefined) throw new ShellRefusal(`store resource ${String(args.rid)} not found`);
    let file = disk.get(path);
    if (file === undefined) {
      file = new Map();
      disk.set(path, file);
    }
    return file;
  };
  const sent = installShell({
    "store:load": (args) => {
      const path = String(args.path);
      const rid = ridOf(path);
      pathOf.set(rid, path);
      if (!disk.has(path)) {
        const defaults = (args.defaults ?? {}) as Record<string, unknown>;
        disk.set(path, new Map(Object.entries(defaults).map(([k, v]) => [k, JSON.stringify(v)])));
      }
      return rid;
    },
    "store:get": (args) => {
      const text = fileOf(args).get(String(args.key));
      return text === undefined ? [null, false] : [JSON.parse(text), true];
    },
    "store:set": (args) => {
      fileOf(args).set(String(args.key), JSON.stringify(args.value));
      return null;
    },
    "store:delete": (args) => fileOf(args).delete(String(args.key)),
    "store:save": () => null,
    ...routes,
  });
  // Files opened by an earlier test keep their resource id in the page's cache.
  for (const [path, rid] of RIDS) pathOf.set(rid, path);
  const pathOfRid = (rid: unknown) => pathOf.get(Number(rid)) ?? "?";
  return {
    sent,
    json: (path, key) => disk.get(path)?.get(key),
    value: (path, key) => {
      const text = disk.get(path)?.get(key);
      return text === undefined ? undefined : JSON.parse(text);
    },
    writes: () =>
      sent
        .filter((r) => r.cmd === "store:set" || r.cmd === "store:delete")
        .map((r) => [r.cmd, pathOfRid(r.args.rid), String(r.args.key)]),
  };
}
