import { beforeEach, describe, expect, it, vi } from "vitest";
import { IDENTITY, installIdentity, installShell, removeIdentity, ShellRefusal } from "@/testing/fake-fetch";
import { currentLabel, invoke } from "./transport";

async function rejection(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  throw new Error("expected the call to reject");
}

function installMessageHandler(reply: (message: unknown) => unknown) {
  const postMessage = vi.fn(async (message: unknown) => reply(message));
  vi.stubGlobal("webkit", { messageHandlers: { quillory: { postMessage } } });
  return postMessage;
}

function failingFetch() {
  const stub = vi.fn(async () => {
    throw new TypeError("Failed to fetch");
  });
  vi.stubGlobal("fetch", stub);
  return stub;
}

beforeEach(() => installIdentity());

describe("request", () => {
  it("posts the JSON arguments to the command's URL with the launch key and window label", async () => {
    const sent = installShell({ "store:load": () => 7 });
    await invoke("store:load", { path: "settings.json", autoSave: true });
    expect(sent).toEqual([
      {
        url: "ipc://localhost/store%3Aload",
        cmd: "store:load",
        method: "POST",
        headers: {
          "content-type": "application/json",
          "quillory-invoke-key": IDENTITY.key,
          "quillory-window": IDENTITY.label,
        },
        args: { path: "settings.json", autoSave: true },
      },
    ]);
  });

  it("sends an empty object when there are no arguments", async () => {
    const sent = installShell({ get_frame: () => null });
    await invoke("get_frame");
    expect(sent[0]?.args).toEqual({});
  });

  it("refuses without touching the network when the page has no shell identity", async () => {
    removeIdentity();
    const fetchStub = failingFetch();
    expect(await rejection(invoke("app:version"))).toMatch(/not opened by Quillory/);
    expect(fetchStub).not.toHaveBeenCalled();
    expect(() => currentLabel()).toThrow(/not opened by Quillory/);
  });

  it("rejects arguments that cannot be sent as JSON instead of sending a partial body", async () => {
    const fetchStub = failingFetch();
    const error = await rejection(invoke("track_analytics", { count: 1n }));
    expect(typeof error).toBe("string");
    expect(error).toMatch(/^track_analytics: arguments cannot be sent/);
    expect(fetchStub).not.toHaveBeenCalled();
  });

  it("names the current window", () => {
    expect(currentLabel()).toBe("settings");
  });
});

describe("answers over the command scheme", () => {
  const ok = (body: BodyInit | null, contentType: string) =>
    new Response(body, { status: 200, headers: { "Content-Type": contentType } });

  it.each([
    ["a JSON object", ok('{"a":[1,2]}', "application/json"), { a: [1, 2] }],
    ["JSON null", ok("null", "application/json"), null],
    ["JSON with a charset", ok('"0.1.4"', "application/json; charset=utf-8"), "0.1.4"],
    ["an empty JSON body", ok("", "application/json"), null],
    ["raw bytes", ok(new Uint8Array([0, 137, 80, 255]), "application/octet-stream"), new Uint8Array([0, 137, 80, 255])],
    ["empty raw bytes", ok(new Uint8Array([]), "application/octet-stream"), new Uint8Array([])],
  ])("resolves %s", async (_name, response, expected) => {
    installShell({ cmd: () => response });
    const answer = await invoke("cmd");
    expect(answer).toEqual(expected);
    if (expected instanceof Uint8Array) expect(answer).toBeInstanceOf(Uint8Array);
  });

  it.each([
    ["a refusal's text", () => { throw new ShellRefusal("selection too small", 400); }, "selection too small"],
    ["a permission error's text", () => { throw new ShellRefusal("clipboard:read_text not allowed", 403); }, "clipboard:read_text not allowed"],
    ["UTF-8 error text", () => { throw new ShellRefusal("png encode: ungültig", 400); }, "png encode: ungültig"],
    ["a status when the error has no text", () => { throw new ShellRefusal("", 404); }, "cmd failed with status 404"],
    ["a bad JSON answer", () => ok("{oops", "application/json"), "cmd: the shell sent an answer that is not valid JSON"],
    ["an answer of another type", () => ok("hello", "text/plain"), 'cmd: the shell sent an answer of unexpected type "text/plain"'],
  ])("rejects with %s as a plain string", async (_name, route, expected) => {
    installShell({ cmd: route });
    const error = await rejection(invoke("cmd"));
    expect(error).toBe(expected);
  });

  it("does not retry a refused command through the fallback transport", async () => {
    installShell({
      hide_settings: () => {
        throw new ShellRefusal("invalid invoke key", 403);
      },
    });
    const postMessage = installMessageHandler(() => ({ ok: null }));
    expect(await rejection(invoke("hide_settings"))).toBe("invalid invoke key");
    expect(postMessage).not.toHaveBeenCalled();
  });
});

describe("fallback to the script-message handler when fetch throws", () => {
  it("posts the command, arguments, key and label", async () => {
    failingFetch();
    const postMessage = installMessageHandler(() => ({ ok: 3 }));
    expect(await invoke("store:load", { path: "history.json" })).toBe(3);
    expect(postMessage).toHaveBeenCalledWith({
      cmd: "store:load",
      args: { path: "history.json" },
      key: IDENTITY.key,
      label: IDENTITY.label,
    });
  });

  it.each([
    ["a JSON value", { ok: { base64: "AAA", width: 2 } }, { base64: "AAA", width: 2 }],
    ["null", { ok: null }, null],
    ["false", { ok: false }, false],
    ["base64 bytes", { bytes: "AAH/" }, new Uint8Array([0, 1, 255])],
  ])("resolves %s", async (_name, reply, expected) => {
    failingFetch();
    installMessageHandler(() => reply);
    expect(await invoke("cmd")).toEqual(expected);
  });

  it.each([
    ["the shell's error text", { error: "no capture session" }, "no capture session"],
    ["a reply of no known shape", {}, "cmd: the shell sent a malformed reply"],
    ["a reply that is not an object", "ok", "cmd: the shell sent a malformed reply"],
    ["an error that is not text", { error: 5 }, "cmd: the shell sent a malformed reply"],
    ["bytes that are not base64", { bytes: "%%%" }, "cmd: the shell sent bytes that are not valid base64"],
  ])("rejects with %s", async (_name, reply, expected) => {
    failingFetch();
    installMessageHandler(() => reply);
    expect(await rejection(invoke("cmd"))).toBe(expected);
  });

  it("rejects with the handler's own failure as text", async () => {
    failingFetch();
    installMessageHandler(() => {
      throw new Error("handler gone");
    });
    expect(await rejection(invoke("cmd"))).toBe("handler gone");
  });

  it("reports the transport as unavailable when there is no handler either", async () => {
    failingFetch();
    vi.stubGlobal("webkit", undefined);
    expect(await rejection(invoke("cmd"))).toBe("cmd: shell transport unavailable: Failed to fetch");
  });
});
