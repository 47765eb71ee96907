import { invoke } from "./transport";

/** Puts plain text on the system clipboard. */
export async function writeText(text: string): Promise<void> {
  await invoke("clipboard:write_text", { text });
}
