import { describe, expect, it, vi } from "vitest";
import { install_fake_bridge, settle } from "../testing/fake_bridge";
import {
  call_command,
  error_text,
  is_popover_window,
  listen_all,
  listen_event,
  NOT_RUNNING,
  start_dragging,
  toggle_maximize,
} from "./transport";

describe("outside the shell", () => {
  it("rejects every command with the not-running error", async () => {
    const error = await call_command("snapshot").catch((e) => e);
    expect(error).toBeInstanceOf(Error);
    expect(error_text(error)).toMatch(/^The native side is not running\. \S/);
    expect(error_text(error)).toBe(NOT_RUNNING);
  });

  it("listens without ever calling the handler", async () => {
    const handler = vi.fn();
    const stop = await listen_event("loam://report", handler);
    expect(() => stop()).not.toThrow();
    expect(handler).not.toHaveBeenCalled();
  });
});

describe("is_popover_window", () => {
  it.each([
    { label: "popover", search: "", popover: true },
    { label: "main", search: "?popover", popover: false },
    { label: null, search: "?popover", popover: true },
    { label: null, search: "?x=1&popover=", popover: true },
    { label: null, search: "?pop", popover: false },
    { label: null, search: "", popover: false },
  ])("label $label with query '$search' → $popover", ({ label, search, popover }) => {
    if (label) install_fake_bridge(label);
    window.history.replaceState(null, "", `/${search}`);
    expect(is_popover_window()).toBe(popover);
    window.history.replaceState(null, "", "/");
  });
});

describe("inside the shell", () => {
  it("passes the arguments and answers unchanged", async () => {
    const shell = install_fake_bridge();
    shell.answer("set_choice", (args: Record<string, unknown>) => ({ echoed: args }));
    await expect(call_command("set_choice", { bundleId: "a", days: 7 })).resolves.toEqual({
      echoed: { bundleId: "a", days: 7 },
    });
    shell.answer("snapshot", null);
    await call_command("snapshot");
    expect(shell.args_of("snapshot")).toEqual([{}]);
  });

  it("rejects with the shell's text unchanged", async () => {
    install_fake_bridge().fail("check_updates", "A check is already running");
    const error = await call_command("check_updates").catch((e) => e);
    expect(error).toBe("A check is already running");
    expect(error_text(error)).toBe("A check is already running");
  });

  it("sends the window built-ins with the window's label", async () => {
    const shell = install_fake_bridge("popover");
    await start_dragging();
    await toggle_maximize();
    expect(shell.calls).toEqual([
      { cmd: "plugin:window|start_dragging", args: { label: "popover" } },
      { cmd: "plugin:window|internal_toggle_maximize", args: { label: "popover" } },
    ]);
  });
});

describe("listen_event", () => {
  it("subscribes for any target and hands the handler each payload", async () => {
    const shell = install_fake_bridge();
    const handler = vi.fn();
    await listen_event("loam://check-finished", handler);
    expect(shell.calls).toEqual([
      {
        cmd: "plugin:event|listen",
        args: { event: "loam://check-finished", target: { kind: "Any" }, handler: 1 },
      },
    ]);
    shell.emit("loam://check-finished", 1700000000);
    shell.emit("loam://check-started", []);
    expect(handler.mock.calls).toEqual([[1700000000]]);
  });

  it("resolves only once the shell confirmed the registration", async () => {
    const shell = install_fake_bridge().defer("plugin:event|listen");
    const resolved = vi.fn();
    listen_event("loam://report", () => {}).then(resolved);
    await settle();
    expect(resolved).not.toHaveBeenCalled();
    shell.pending("plugin:event|listen")[0].resolve(null);
    await settle();
    expect(resolved).toHaveBeenCalled();
  });

  it("unsubscribes once: unlisten with the id, and no local delivery afterwards", async () => {
    const shell = install_fake_bridge();
    const handler = vi.fn();
    const stop = await listen_event("loam://report", handler);
    // The shell may still deliver what it sent before the unlisten arrived.
    shell.defer("plugin:event|unlisten");
    stop();
    stop();
    shell.emit("loam://report", { id: "/Applications/A.app" });
    expect(handler).not.toHaveBeenCalled();
    expect(shell.args_of("plugin:event|unlisten")).toEqual([
      { event: "loam://report", eventId: 1 },
    ]);
  });
});

describe("listen_all", () => {
  it("is ready only when every registration is answered, refused ones included", async () => {
    const shell = install_fake_bridge().defer("plugin:event|listen");
    const subs = listen_all({ "loam://report": () => {}, "loam://update": () => {} });
    const ready = vi.fn();
    subs.ready.then(ready);
    const [first, second] = shell.pending("plugin:event|listen");
    first.resolve(null);
    await settle();
    expect(ready).not.toHaveBeenCalled();
    second.reject("not allowed");
    await settle();
    expect(ready).toHaveBeenCalled();
    expect(shell.listening()).toEqual(["loam://report"]);
  });

  it("unsubscribes each listener after its registration resolves, when stopped early", async () => {
    const shell = install_fake_bridge().defer("plugin:event|listen");
    const handler = vi.fn();
    const subs = listen_all({ "loam://report": handler, "loam://update": handler });
    subs.stop();
    for (const call of shell.pending("plugin:event|listen")) call.resolve(null);
    await settle();
    expect(shell.args_of("plugin:event|unlisten")).toHaveLength(2);
    expect(shell.listening()).toEqual([]);
    shell.emit("loam://report", {});
    expect(handler).not.toHaveBeenCalled();
  });
});
