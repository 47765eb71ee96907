import { Store } from "@/shell";

// Each store file is opened once per page and the handle kept for the page's
// life. The shell holds one instance per file, so every page shares it.
const opened = new Map<string, Promise<Store>>();

/** The page's handle on a store file, opened with automatic saving on first use. */
export function openStoreFile(path: string, defaults: object = {}): Promise<Store> {
  let handle = opened.get(path);
  if (handle === undefined) {
    const loading = Store.load(path, { defaults, autoSave: true });
    // A failed open is not remembered: the next use tries again.
    loading.catch(() => {
      if (opened.get(path) === loading) opened.delete(path);
    });
    opened.set(path, loading);
    handle = loading;
  }
  return handle;
}
