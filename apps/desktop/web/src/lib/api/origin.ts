// The service origins are build-time settings. A release build talks to its
// services over https only; development and test builds may also use a plain
// http server on this machine (the local fixtures).

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

export interface OriginCheck {
  /** The build-time setting's name, for the error message. */
  readonly setting: string;
  /** What the origin must be, e.g. "a valid service API URL". */
  readonly what: string;
  /** Whether plain http on loopback is allowed (every build but a release build). */
  readonly allowLoopbackHttp: boolean;
}

/** The origin without one trailing "/", or an Error naming the setting. */
export function checkOrigin(value: unknown, { setting, what, allowLoopbackHttp }: OriginCheck): string {
  const text = typeof value === "string" ? value.trim() : "";
  const origin = text.endsWith("/") ? text.slice(0, -1) : text;
  let url: URL | null = null;
  try {
    url = new URL(origin);
  } catch {
    url = null;
  }
  const https = url?.protocol === "https:";
  const loopbackHttp = allowLoopbackHttp && url?.protocol === "http:" && LOOPBACK_HOSTS.has(url.hostname);
  // Only a bare origin: a path, query or credentials would end up in every request URL.
  const bare = url !== null && url.origin === origin && url.username === "" && url.password === "";
  if (!bare || !(https || loopbackHttp)) {
    throw new Error(`${setting} must be ${what} (an https origin such as https://example.com), got "${text}"`);
  }
  return origin;
}

/** True in every build but a release build. */
export const IS_RELEASE_BUILD: boolean = import.meta.env.MODE === "production";
