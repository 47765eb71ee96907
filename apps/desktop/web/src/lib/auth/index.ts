// Sign-in, the session and the account tables, for every page that needs the account.
export { CODE_VERIFIER_STORAGE_KEY, SESSION_STORAGE_KEY } from "./config";
export { KeychainSessionStorage } from "./keychain-storage";
export {
  authClient,
  getAccessToken,
  onSessionChange,
  openUrl,
  readSession,
  refreshAccessToken,
  signOut,
  type Session,
} from "./client";
export {
  parseRedirect,
  signIn,
  SignInError,
  SIGN_IN_PORTS,
  SIGN_IN_TIMEOUT_MS,
  toSignInFailure,
  type SignInAttempt,
  type SignInErrorCode,
  type SignInFailure,
} from "./sign-in";
export {
  pullCustomTones,
  pullVoiceSamples,
  sanitizeVoiceSamples,
  saveCustomTones,
  saveVoiceSamples,
  settingsForRequest,
  type AccountSync,
} from "./account-tables";
export { keptHereOnly } from "./list-sync";
