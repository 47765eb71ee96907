// The facility command names and argument shapes are the contract with the
// shell's permission table: a misspelt name is refused at run time.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installIdentity, installShell, ShellRefusal } from "@/testing/fake-fetch";
import * as shell from "./index";

beforeEach(() => installIdentity());

describe("facility commands", () => {
  it.each([
    ["setFocus", () => shell.setFocus(), "window:set_focus", {}],
    ["setTitle", () => shell.setTitle("History"), "window:set_title", { title: "History" }],
    ["setTheme dark", () => shell.setTheme("dark"), "window:set_theme", { theme: "dark" }],
    ["setTheme system", () => shell.setTheme(null), "window:set_theme", { theme: null }],
    ["startDragging", () => shell.startDragging(), "window:start_dragging", {}],
    ["writeText", () => shell.writeText("See you at 5"), "clipboard:write_text", { text: "See you at 5" }],
    ["openUrl", () => shell.openUrl("https://example.org/terms"), "opener:open_url", { url: "https://example.org/terms" }],
    ["enableAutostart", () => shell.enableAutostart(), "autostart:enable", {}],
    ["disableAutostart", () => shell.disableAutostart(), "autostart:disable", {}],
    ["logError", () => shell.logError("reveal failed", "popup"), "log:log", { level: 5, message: "reveal failed", location: "popup" }],
    ["logInfo without location", () => shell.logInfo("ready"), "log:log", { level: 3, message: "ready" }],
  ])("%s sends its command", async (_name, call, cmd, args) => {
    const sent = installShell({ [cmd]: () => null });
    await call();
    expect(sent.map((r) => [r.cmd, r.args])).toEqual([[cmd, args]]);
  });

  it.each([
    ["getVersion", () => shell.getVersion(), "app:version", "0.1.4"],
    ["getName", () => shell.getName(), "app:name", "Quillory"],
    ["isAutostartEnabled", () => shell.isAutostartEnabled(), "autostart:is_enabled", true],
  ])("%s returns the checked answer", async (_name, call, cmd, answer) => {
    installShell({ [cmd]: () => answer });
    expect(await call()).toBe(answer);
    installShell({ [cmd]: () => ({ unexpected: true }) });
    await expect(call()).rejects.toBe(`${cmd}: the shell sent an answer of the wrong shape`);
  });

  it("passes a refusal of the URL opener's scope on to the caller", async () => {
    installShell({
      "opener:open_url": () => {
        throw new ShellRefusal("url not allowed on the configured scope: http://example.org", 403);
      },
    });
    await expect(shell.openUrl("http://example.org")).rejects.toMatch(/not allowed/);
  });

  it("never rejects when forwarding a log record fails", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    installShell({});
    await expect(shell.logError("boom")).resolves.toBeUndefined();
    expect(consoleError).toHaveBeenCalled();
  });
});
