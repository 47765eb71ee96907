import { z } from "zod";
import { invoke } from "./transport";

/** Launch Quillory when the user logs in. */
export async function enableAutostart(): Promise<void> {
  await invoke("autostart:enable");
}

export async function disableAutostart(): Promise<void> {
  await invoke("autostart:disable");
}

export async function isAutostartEnabled(): Promise<boolean> {
  const parsed = z.boolean().safeParse(await invoke("autostart:is_enabled"));
  if (!parsed.success) throw "autostart:is_enabled: the shell sent an answer of the wrong shape";
  return parsed.data;
}
