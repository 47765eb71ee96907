// The shell's credential store as the pages see it: secrets by key, kept in
// memory for the page's life, so a sign-in can store its code verifier and
// session and read them back. A seed's fixed `auth_secret_get` answer still
// takes precedence (a page that starts signed in).
type Json = unknown;
type Handler = (args: Record<string, Json>) => Json;

function keyOf(args: Record<string, Json>): string {
  if (typeof args.key !== "string" || args.key === "") throw "invalid auth secret key";
  return args.key;
}

export function fakeKeychain() {
  const secrets = new Map<string, string>();
  const handlers: Record<string, Handler> = {
    auth_secret_get: (args) => secrets.get(keyOf(args)) ?? null,
    auth_secret_set: (args) => {
      if (typeof args.value !== "string") throw "invalid args `value`";
      secrets.set(keyOf(args), args.value);
      return null;
    },
    auth_secret_delete: (args) => {
      secrets.delete(keyOf(args));
      return null;
    },
  };
  return { handlers };
}
