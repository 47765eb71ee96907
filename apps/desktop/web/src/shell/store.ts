import { z } from "zod";
import { listen, type Unlisten } from "./events";
import { invoke } from "./transport";

export interface StoreOptions {
  /** Values a key reads as until it is first written. */
  readonly defaults?: object;
  /** Save automatically after each change (true: the shell's default debounce; a number: that many ms). */
  readonly autoSave?: boolean | number;
}

/** The payload of "store://change", sent to every window after any change of any store. */
export interface StoreChange {
  readonly resourceId: number;
  readonly key: string;
  readonly exists: boolean;
  readonly value: unknown;
}

export const STORE_CHANGE_EVENT = "store://change";

const ResourceId = z.number().int().nonnegative();
const GetReply = z.tuple([z.unknown(), z.boolean()]);
const StoreChangeSchema = z.object({
  resourceId: ResourceId,
  key: z.string(),
  exists: z.boolean(),
  value: z.unknown(),
});

async function call<S extends z.ZodType>(
  schema: S,
  cmd: string,
  args: Record<string, unknown>,
): Promise<z.infer<S>> {
  const reply = await invoke(cmd, args);
  const parsed = schema.safeParse(reply);
  if (!parsed.success) throw `${cmd}: the shell sent an answer of the wrong shape`;
  return parsed.data;
}

/**
 * A key-value store file kept by the shell. The shell holds one instance per
 * file for the whole application, so every page (and the shell itself) that
 * opens the same path sees the same values and the same change events.
 */
export class Store {
  readonly path: string;
  readonly rid: number;

  private constructor(path: string, rid: number) {
    this.path = path;
    this.rid = rid;
  }

  /** Opens (or joins) the store file at `path`. */
  static async load(path: string, options: StoreOptions = {}): Promise<Store> {
    const rid = await call(ResourceId, "store:load", {
      path,
      defaults: options.defaults ?? {},
      autoSave: options.autoSave ?? true,
    });
    return new Store(path, rid);
  }

  /** The store file at `path` if some page or the shell has already opened it. */
  static async lookup(path: string): Promise<Store | null> {
    const rid = await call(ResourceId.nullable(), "store:get_store", { path });
    return rid === null ? null : new Store(path, rid);
  }

  /** The value of `key`, or undefined when the key does not exist. */
  async get<T = unknown>(key: string): Promise<T | undefined> {
    const [value, exists] = await call(GetReply, "store:get", { rid: this.rid, key });
    return exists ? (value as T) : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    // JSON has no undefined; writing it would silently store nothing useful.
    await invoke("store:set", { rid: this.rid, key, value: value === undefined ? null : value });
  }

  /** Removes `key`; true when it existed. */
  async delete(key: string): Promise<boolean> {
    return call(z.boolean(), "store:delete", { rid: this.rid, key });
  }

  async has(key: string): Promise<boolean> {
    return call(z.boolean(), "store:has", { rid: this.rid, key });
  }

  async keys(): Promise<string[]> {
    return call(z.array(z.string()), "store:keys", { rid: this.rid });
  }

  async values(): Promise<unknown[]> {
    return call(z.array(z.unknown()), "store:values", { rid: this.rid });
  }

  async entries(): Promise<Array<[string, unknown]>> {
    return call(z.array(z.tuple([z.string(), z.unknown()])), "store:entries", { rid: this.rid });
  }

  async length(): Promise<number> {
    return call(z.number().int().nonnegative(), "store:length", { rid: this.rid });
  }

  /** Removes every key. */
  async clear(): Promise<void> {
    await invoke("store:clear", { rid: this.rid });
  }

  /** Back to the defaults the file was opened with. */
  async reset(): Promise<void> {
    await invoke("store:reset", { rid: this.rid });
  }

  /** Re-reads the file from disk. */
  async reload(): Promise<void> {
    await invoke("store:reload", { rid: this.rid });
  }

  /** Writes the file now instead of waiting for the automatic save. */
  async save(): Promise<void> {
    await invoke("store:save", { rid: this.rid });
  }

  /** Follows every change of this store, whoever made it. */
  onChange(handler: (key: string, value: unknown, exists: boolean) => void): Unlisten {
    return listen(STORE_CHANGE_EVENT, ({ payload }) => {
      const change = StoreChangeSchema.safeParse(payload);
      if (!change.success || change.data.resourceId !== this.rid) return;
      const { key, exists, value } = change.data;
      handler(key, exists ? value : undefined, exists);
    });
  }

  /** Follows one key: the value while it exists, undefined once it is deleted. */
  onKeyChange<T = unknown>(key: string, handler: (value: T | undefined) => void): Unlisten {
    return this.onChange((changedKey, value, exists) => {
      if (changedKey === key) handler(exists ? (value as T) : undefined);
    });
  }
}
