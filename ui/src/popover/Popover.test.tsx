import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Report, Settings, Snapshot } from "../bridge/records";
import { default_settings } from "../bridge/records";
import { type FakeBridge, install_fake_bridge, remove_fake_bridge } from "../testing/fake_bridge";
import { app, phase, report, update } from "../testing/records";
import { PopoverView } from "./Popover";

const NOW = Date.UTC(2026, 11, 16, 12, 0, 0);

function snapshot(reports: Report[], fields: Partial<Snapshot> = {}): Snapshot {
  return { reports, lastCheck: NOW / 1000 - 120, checking: false, updating: false, ...fields };
}

let shell: FakeBridge;

function start(snap: Snapshot | null, settings: Partial<Settings> = {}) {
  shell = install_fake_bridge("popover");
  if (snap) shell.answer("snapshot", () => snap);
  else shell.defer("snapshot");
  shell.answer("get_settings", { ...default_settings, ...settings });
  shell.answer("update_apps", null).answer("show_main", null).answer("check_updates", 3);
  render(<PopoverView />);
}

async function listed(): Promise<string[]> {
  const list = await screen.findByRole("list");
  return within(list)
    .getAllByRole("listitem")
    .map((li) => li.querySelector(".name")!.textContent!);
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
});
afterEach(() => {
  vi.useRealTimers();
  remove_fake_bridge();
});

const sprout = app("Sprout");
const quill = app("Quill");
const ledger = app("Ledger");
const tidy = app("Tidy");

describe("PopoverView", () => {
  it("before the first snapshot shows an empty body, no Update all and an enabled check button", async () => {
    start(null);
    expect(await screen.findByText("Not checked yet")).toBeTruthy();
    expect(screen.getByText("0 apps · 0 with updates")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Update all/ })).toBeNull();
    expect(screen.getByRole("button", { name: "Check for updates" })).toHaveProperty("disabled", false);
    expect(document.documentElement.classList.contains("is-popover")).toBe(true);
  });

  it("lists available updates that are neither held nor ignored, and counts every app", async () => {
    start(
      snapshot([
        update(sprout),
        update(quill, "2.0", { hold: { kind: "skipped", version: "2.0" } }),
        update(ledger, "1.1", { install: { kind: "appStore", url: "macappstore://x" } }),
        update(tidy),
      ]),
      { ignored: [tidy.bundleId] },
    );
    await waitFor(async () => expect(await listed()).toEqual(["Sprout", "Ledger"]));
    expect(screen.getByText("4 apps · 2 with updates")).toBeTruthy();
    expect(screen.getByText("Checked 2m ago")).toBeTruthy();
    expect(screen.getByRole("button", { name: "App Store" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Update all 2" })).toBeTruthy();
  });

  it.each([
    ["no phase", undefined, "Update", false],
    ["failed", phase.failed, "Update", false],
    ["busy", phase.installing, null, false],
    ["done", phase.done, null, false],
    ["handoff", phase.handoff, null, false],
    ["needs you, with a phase", phase.installing, "Review", true],
  ] as const)("row button with %s", async (_, row_phase, button, major) => {
    start(snapshot([update(sprout, "2.0", { major })]));
    await listed();
    if (row_phase) shell.emit("loam://update", { id: sprout.path, ...row_phase });
    const row = screen.getAllByRole("listitem")[0];
    const buttons = within(row).queryAllByRole("button").map((b) => b.textContent);
    expect(buttons).toEqual(button ? [button] : []);
    if (row_phase) expect(row.querySelector(`.p-${row_phase.phase}`)).not.toBeNull();
  });

  it("sends the commands of its buttons", async () => {
    const user = userEvent.setup();
    start(snapshot([update(sprout), update(quill, "3.0", { major: true }), update(ledger)]));
    await listed();
    await user.click(screen.getByRole("button", { name: "Update all 2" }));
    await user.click(within(screen.getAllByRole("listitem")[0]).getByRole("button", { name: "Update" }));
    await user.click(screen.getByRole("button", { name: "Review" }));
    await user.click(screen.getByRole("button", { name: "Settings" }));
    await user.click(screen.getByRole("button", { name: "Open Loam" }));
    await user.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(shell.args_of("update_apps")).toEqual([{ ids: [sprout.path, ledger.path] }, { ids: [sprout.path] }]);
    expect(shell.args_of("show_main")).toEqual([{ view: "updates" }, { view: "settings" }, { view: null }]);
    expect(shell.commands()).toContain("check_updates");
  });

  it("disables the update and check buttons while the snapshot says updating", async () => {
    start(snapshot([update(sprout), update(quill)], { updating: true }));
    await listed();
    expect(screen.getByRole("button", { name: "Update all 2" })).toHaveProperty("disabled", true);
    expect(screen.getAllByRole("button", { name: "Update" }).every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(screen.getByRole("button", { name: "Check for updates" })).toHaveProperty("disabled", true);
  });

  it.each([
    [5, snapshot([], { checking: true }), "Checking for updates…"],
    [5, snapshot([]), "Couldn't check 5 of 10 apps. You may be offline."],
    [4, snapshot([]), "Every app is up to date"],
  ])("empty state with %i of 10 failed", async (failed, base, text) => {
    const reports = Array.from({ length: 10 }, (_, i) =>
      report(app(`App${i}`), { status: i < failed ? "failed" : "upToDate" }),
    );
    start({ ...base, reports });
    expect(await screen.findByText(text)).toBeTruthy();
  });

  it("forgets the phases when a check starts", async () => {
    start(snapshot([update(sprout)]));
    await listed();
    shell.emit("loam://update", { id: sprout.path, ...phase.failed });
    expect(screen.getByText("the download failed")).toBeTruthy();
    shell.emit("loam://check-started", []);
    await waitFor(() => expect(screen.queryByText("the download failed")).toBeNull());
  });
});

describe("popover reloads", () => {
  it("a burst of report events costs a bounded number of snapshot calls and ends on the newest", async () => {
    start(null);
    await waitFor(() => expect(shell.listening().length).toBe(8));
    const first = shell.pending("snapshot").length;
    for (let i = 0; i < 100; i++) shell.emit("loam://report", null);
    expect(shell.pending("snapshot").length).toBe(1);
    shell.pending("snapshot")[0].resolve(snapshot([update(sprout)]));
    await waitFor(() => expect(shell.pending("snapshot").length).toBe(1));
    shell.pending("snapshot")[0].resolve(snapshot([update(sprout), update(quill)]));
    await waitFor(async () => expect(await listed()).toEqual(["Sprout", "Quill"]));
    expect(first).toBe(1);
    expect(shell.args_of("snapshot").length).toBe(2);
  });

  it("an application ignored in another window leaves the list as the shell tells the change", async () => {
    start(snapshot([update(sprout), update(quill)]));
    expect(await listed()).toEqual(["Sprout", "Quill"]);
    shell.answer("get_settings", { ...default_settings, ignored: [quill.bundleId] });
    shell.emit("loam://settings-changed", { ...default_settings, ignored: [quill.bundleId] });
    await waitFor(async () => expect(await listed()).toEqual(["Sprout"]));
  });

  it("a failed reload leaves the last snapshot on screen", async () => {
    start(null);
    await waitFor(() => expect(shell.pending("snapshot").length).toBe(1));
    shell.pending("snapshot")[0].resolve(snapshot([update(sprout)]));
    await listed();
    shell.emit("loam://popover-shown", null);
    shell.pending("snapshot")[0].reject("boom");
    await waitFor(() => expect(shell.pending("snapshot").length).toBe(0));
    expect(await listed()).toEqual(["Sprout"]);
  });
});
