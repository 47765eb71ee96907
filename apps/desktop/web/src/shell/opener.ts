import { invoke } from "./transport";

/** Opens a URL in the default browser. The shell allows https URLs only. */
export async function openUrl(url: string): Promise<void> {
  await invoke("opener:open_url", { url });
}
