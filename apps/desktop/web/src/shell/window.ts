import { invoke } from "./transport";

/** "light" or "dark" pins the window's own appearance; null follows the system. */
export type WindowTheme = "light" | "dark" | null;

// Every operation acts on the window this page is shown in.

export async function setFocus(): Promise<void> {
  await invoke("window:set_focus");
}

export async function setTitle(title: string): Promise<void> {
  await invoke("window:set_title", { title });
}

export async function setTheme(theme: WindowTheme): Promise<void> {
  await invoke("window:set_theme", { theme });
}

/** Starts a window move from the current pointer press (for undecorated windows). */
export async function startDragging(): Promise<void> {
  await invoke("window:start_dragging");
}
