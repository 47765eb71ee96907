// Build-time settings of the hosted authentication backend. A bad value is a
// build fault: the page's modules refuse to load with an error naming the
// setting, rather than signing users in against the wrong place.
import { checkOrigin, IS_RELEASE_BUILD } from "../api/origin";

export interface AuthSettings {
  /** The backend's origin, without a trailing "/". */
  readonly origin: string;
  /** The 20 lower-case letters that name the project; part of every storage key. */
  readonly projectRef: string;
  /** The publishable client key sent with every backend request. */
  readonly publishableKey: string;
}

export interface AuthEnv {
  readonly VITE_AUTH_ORIGIN?: unknown;
  readonly VITE_AUTH_PROJECT_REF?: unknown;
  readonly VITE_AUTH_PUBLISHABLE_KEY?: unknown;
}

// Release values; release pipelines and test builds set the VITE_AUTH_* variables.
export const AUTH_DEFAULTS = Object.freeze({
  origin: "https://auth.quillory.app",
  projectRef: "quilloryauthbackends",
  publishableKey: "sb_publishable_quillory_desktop_publishable_00",
});

const PROJECT_REF = /^[a-z]{20}$/;
const PUBLISHABLE_KEY = /^sb_publishable_[A-Za-z0-9_]{31}$/;

const given = (value: unknown): value is string => typeof value === "string" && value.trim() !== "";

export function readAuthSettings(env: AuthEnv, allowLoopbackHttp = !IS_RELEASE_BUILD): AuthSettings {
  const origin = checkOrigin(given(env.VITE_AUTH_ORIGIN) ? env.VITE_AUTH_ORIGIN : AUTH_DEFAULTS.origin, {
    setting: "VITE_AUTH_ORIGIN",
    what: "a valid hosted backend URL",
    allowLoopbackHttp,
  });
  // The hosted form names the project in its first label; a custom domain or
  // a local backend needs the reference given on its own.
  const hostLabel = new URL(origin).hostname.split(".")[0] ?? "";
  const projectRef = given(env.VITE_AUTH_PROJECT_REF)
    ? env.VITE_AUTH_PROJECT_REF.trim()
    : PROJECT_REF.test(hostLabel)
      ? hostLabel
      : origin === AUTH_DEFAULTS.origin
        ? AUTH_DEFAULTS.projectRef
        : "";
  if (!PROJECT_REF.test(projectRef)) {
    throw new Error(
      `VITE_AUTH_PROJECT_REF must be the backend's project reference (20 lower-case letters) when VITE_AUTH_ORIGIN (${origin}) does not start with it`,
    );
  }
  const publishableKey = given(env.VITE_AUTH_PUBLISHABLE_KEY)
    ? env.VITE_AUTH_PUBLISHABLE_KEY.trim()
    : AUTH_DEFAULTS.publishableKey;
  if (!PUBLISHABLE_KEY.test(publishableKey)) {
    throw new Error("VITE_AUTH_PUBLISHABLE_KEY must be a publishable key (sb_publishable_ and 31 letters, digits or _)");
  }
  return { origin, projectRef, publishableKey };
}

export const AUTH_SETTINGS: AuthSettings = readAuthSettings(import.meta.env as AuthEnv);

/** Where the library keeps the session record; the shell accepts exactly this key form. */
export const SESSION_STORAGE_KEY = `jx-auth-${AUTH_SETTINGS.projectRef}`;
/** Where the library keeps the PKCE code verifier during a sign-in. */
export const CODE_VERIFIER_STORAGE_KEY = `${SESSION_STORAGE_KEY}-code-verifier`;
