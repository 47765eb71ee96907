import { z } from "zod";

/** Arguments of a command: always a JSON object on the wire. */
export type InvokeArgs = Readonly<Record<string, unknown>>;

/**
 * Who this page is, as the shell injected it at document start. The key is
 * handed out per launch, so only our own pages can call the shell.
 */
export interface ShellIdentity {
  readonly label: string;
  readonly key: string;
}

interface ScriptMessage {
  readonly cmd: string;
  readonly args: InvokeArgs;
  readonly key: string;
  readonly label: string;
}

interface ScriptMessageHandler {
  postMessage(message: ScriptMessage): Promise<unknown>;
}

const IdentitySchema = z.object({ label: z.string().min(1), key: z.string().min(1) });

// The fallback handler answers with exactly one of these three shapes.
const FallbackReplySchema = z.union([
  z.object({ error: z.string() }),
  z.object({ bytes: z.string() }),
  z.object({ ok: z.unknown() }),
]);

function readIdentity(): ShellIdentity | null {
  const parsed = IdentitySchema.safeParse(Reflect.get(globalThis, "__QUILLORY_IPC__"));
  return parsed.success ? parsed.data : null;
}

function requireIdentity(): ShellIdentity {
  const identity = readIdentity();
  if (identity === null) throw "shell bridge unavailable: this page was not opened by Quillory";
  return identity;
}

/** The label of the window this page is shown in ("settings", "popup", ...). */
export function currentLabel(): string {
  const identity = readIdentity();
  if (identity === null) throw new Error("shell bridge unavailable: this page was not opened by Quillory");
  return identity.label;
}

function messageHandler(): ScriptMessageHandler | null {
  const webkit: unknown = Reflect.get(globalThis, "webkit");
  if (typeof webkit !== "object" || webkit === null) return null;
  const handlers: unknown = Reflect.get(webkit, "messageHandlers");
  if (typeof handlers !== "object" || handlers === null) return null;
  const handler: unknown = Reflect.get(handlers, "quillory");
  if (typeof handler !== "object" || handler === null) return null;
  const post: unknown = Reflect.get(handler, "postMessage");
  if (typeof post !== "function") return null;
  return {
    postMessage: (message) => Promise.resolve(Reflect.apply(post, handler, [message])),
  };
}

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

function mediaType(contentType: string | null): string {
  return (contentType ?? "").split(";")[0]!.trim().toLowerCase();
}

function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function readAnswer(cmd: string, response: Response): Promise<unknown> {
  if (response.status !== 200) {
    const text = await response.text().catch(() => "");
    throw text !== "" ? text : `${cmd} failed with status ${response.status}`;
  }
  const type = mediaType(response.headers.get("Content-Type"));
  if (type === "application/octet-stream") return new Uint8Array(await response.arrayBuffer());
  if (type === "application/json") {
    const text = await response.text();
    // An empty body is the shell's way of saying "no value".
    if (text.trim() === "") return null;
    try {
      return JSON.parse(text) as unknown;
    } catch {
      throw `${cmd}: the shell sent an answer that is not valid JSON`;
    }
  }
  throw `${cmd}: the shell sent an answer of unexpected type "${type}"`;
}

async function invokeViaMessageHandler(
  handler: ScriptMessageHandler,
  message: ScriptMessage,
): Promise<unknown> {
  let raw: unknown;
  try {
    raw = await handler.postMessage(message);
  } catch (error) {
    throw errorText(error);
  }
  const reply = FallbackReplySchema.safeParse(raw);
  if (!reply.success) throw `${message.cmd}: the shell sent a malformed reply`;
  const value = reply.data;
  if ("error" in value) throw value.error;
  if ("bytes" in value) {
    try {
      return decodeBase64(value.bytes);
    } catch {
      throw `${message.cmd}: the shell sent bytes that are not valid base64`;
    }
  }
  return value.ok ?? null;
}

/**
 * Calls a shell command. Resolves with the JSON answer (a Uint8Array for a
 * raw-bytes answer); rejects with the shell's error text as a plain string.
 */
export async function invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  const identity = requireIdentity();
  const payload = args ?? {};
  let body: string;
  try {
    body = JSON.stringify(payload);
  } catch (error) {
    throw `${cmd}: arguments cannot be sent: ${errorText(error)}`;
  }

  let response: Response;
  try {
    response = await fetch(`ipc://localhost/${encodeURIComponent(cmd)}`, {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        "Quillory-Invoke-Key": identity.key,
        "Quillory-Window": identity.label,
      },
      body,
    });
  } catch (fetchError) {
    // The custom scheme can be unavailable (e.g. while the web process is
    // being replaced); the script-message handler reaches the same dispatcher.
    const handler = messageHandler();
    if (handler === null) throw `${cmd}: shell transport unavailable: ${errorText(fetchError)}`;
    // Round-trip through JSON so both transports see the same argument values.
    const sent = JSON.parse(body) as InvokeArgs;
    return (await invokeViaMessageHandler(handler, {
      cmd,
      args: sent,
      key: identity.key,
      label: identity.label,
    })) as T;
  }
  return (await readAnswer(cmd, response)) as T;
}
