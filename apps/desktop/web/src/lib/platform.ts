// Computed once per page from the user agent. Shortcuts use Command on macOS
// and Control elsewhere; the root class "is-mac" follows the same test.
export type Platform = "mac" | "windows" | "linux";

export function platformOf(userAgent: string): Platform {
  if (userAgent.includes("Mac")) return "mac";
  if (userAgent.includes("Win")) return "windows";
  return "linux";
}

const userAgent = typeof navigator === "undefined" ? "" : navigator.userAgent;

export const PLATFORM: Platform = platformOf(userAgent);
export const isMac: boolean = PLATFORM === "mac";
export const isWindows: boolean = PLATFORM === "windows";

/** How texts shown to the user name the machine the app runs on. */
export const THIS_COMPUTER: string = isMac ? "this Mac" : "this computer";
