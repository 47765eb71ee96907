import { beforeEach, describe, expect, it, vi } from "vitest";
import { installIdentity, installShell, shellDispatch, ShellRefusal } from "@/testing/fake-fetch";
import { Store } from "./store";

beforeEach(() => installIdentity());

async function openStore(rid: number, path = "settings.json"): Promise<Store> {
  installShell({ "store:load": () => rid });
  return Store.load(path);
}

describe("opening", () => {
  it("loads by path with the defaults and automatic saving", async () => {
    const sent = installShell({ "store:load": () => 4 });
    const store = await Store.load("history.json", { defaults: { entries: [] } });
    expect(store.rid).toBe(4);
    expect(sent[0]?.args).toEqual({ path: "history.json", defaults: { entries: [] }, autoSave: true });
  });

  it.each([["text", "4"], ["null", null], ["a negative id", -1], ["a fraction", 1.5]])(
    "rejects a resource id that is %s",
    async (_name, answer) => {
      installShell({ "store:load": () => answer });
      await expect(Store.load("settings.json")).rejects.toBe("store:load: the shell sent an answer of the wrong shape");
    },
  );

  it("passes the shell's refusal on", async () => {
    installShell({
      "store:load": () => {
        throw new ShellRefusal("failed to deserialize store: expected value at line 1");
      },
    });
    await expect(Store.load("settings.json")).rejects.toBe("failed to deserialize store: expected value at line 1");
  });

  it.each([
    [3, 3],
    [null, null],
  ])("looks up an open store (answer %j)", async (answer, rid) => {
    installShell({ "store:get_store": () => answer });
    const store = await Store.lookup("auth.json");
    expect(store?.rid ?? null).toBe(rid);
  });
});

describe("reading and writing", () => {
  it.each([
    ["a stored value", [{ tab: "general" }, true], { tab: "general" }],
    ["a stored null", [null, true], null],
    ["a missing key", [null, false], undefined],
    ["a stored false", [false, true], false],
  ])("reads %s", async (_name, answer, expected) => {
    const store = await openStore(1);
    installShell({ "store:get": () => answer });
    expect(await store.get("theme")).toEqual(expected);
  });

  it.each([["a bare value", "dark"], ["a one-element list", ["dark"]], ["exists as text", ["dark", "yes"]]])(
    "rejects a get answer that is %s",
    async (_name, answer) => {
      const store = await openStore(1);
      installShell({ "store:get": () => answer });
      await expect(store.get("theme")).rejects.toBe("store:get: the shell sent an answer of the wrong shape");
    },
  );

  it("addresses every operation to its own resource id", async () => {
    const store = await openStore(9);
    const sent = installShell({
      "store:set": () => null,
      "store:delete": () => true,
      "store:has": () => false,
      "store:keys": () => ["theme"],
      "store:entries": () => [["theme", "dark"]],
      "store:length": () => 1,
      "store:save": () => null,
    });
    await store.set("theme", "dark");
    await store.set("onboardingStep", undefined);
    expect(await store.delete("theme")).toBe(true);
    expect(await store.has("theme")).toBe(false);
    expect(await store.keys()).toEqual(["theme"]);
    expect(await store.entries()).toEqual([["theme", "dark"]]);
    expect(await store.length()).toBe(1);
    await store.save();
    expect(sent.map((r) => [r.cmd, r.args])).toEqual([
      ["store:set", { rid: 9, key: "theme", value: "dark" }],
      // undefined has no JSON form: it is written as null, never dropped.
      ["store:set", { rid: 9, key: "onboardingStep", value: null }],
      ["store:delete", { rid: 9, key: "theme" }],
      ["store:has", { rid: 9, key: "theme" }],
      ["store:keys", { rid: 9 }],
      ["store:entries", { rid: 9 }],
      ["store:length", { rid: 9 }],
      ["store:save", { rid: 9 }],
    ]);
  });
});

describe("change events", () => {
  it("delivers only the changes of its own resource id", async () => {
    const settings = await openStore(1);
    const history = await openStore(2, "history.json");
    const settingsChanges = vi.fn();
    const historyChanges = vi.fn();
    const stops = [settings.onChange(settingsChanges), history.onChange(historyChanges)];

    shellDispatch({ event: "store://change", payload: { resourceId: 1, key: "theme", exists: true, value: "dark" } });
    shellDispatch({ event: "store://change", payload: { resourceId: 2, key: "entries", exists: true, value: [] } });
    shellDispatch({ event: "store://change", payload: { resourceId: 1, key: "tone", exists: false, value: null } });

    expect(settingsChanges.mock.calls).toEqual([
      ["theme", "dark", true],
      ["tone", undefined, false],
    ]);
    expect(historyChanges.mock.calls).toEqual([["entries", [], true]]);
    stops.forEach((stop) => stop());
  });

  it("follows one key, reporting a deletion as undefined", async () => {
    const settings = await openStore(1);
    const theme = vi.fn();
    const stop = settings.onKeyChange<string>("theme", theme);
    shellDispatch({ event: "store://change", payload: { resourceId: 1, key: "theme", exists: true, value: "light" } });
    shellDispatch({ event: "store://change", payload: { resourceId: 1, key: "hotkey", exists: true, value: "ctrl+alt+r" } });
    shellDispatch({ event: "store://change", payload: { resourceId: 1, key: "theme", exists: false, value: null } });
    stop();
    shellDispatch({ event: "store://change", payload: { resourceId: 1, key: "theme", exists: true, value: "dark" } });
    expect(theme.mock.calls).toEqual([["light"], [undefined]]);
  });

  it.each([
    ["no resource id", { key: "theme", exists: true, value: "dark" }],
    ["the id as text", { resourceId: "1", key: "theme", exists: true, value: "dark" }],
    ["no exists flag", { resourceId: 1, key: "theme", value: "dark" }],
    ["no payload", null],
  ])("ignores a change event with %s", async (_name, payload) => {
    const settings = await openStore(1);
    const handler = vi.fn();
    const stop = settings.onChange(handler);
    shellDispatch({ event: "store://change", payload });
    expect(handler).not.toHaveBeenCalled();
    stop();
  });
});
