import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { BackupSummary, SelfUpdate, Settings } from "../../bridge/records";
import type { FakeBridge } from "../../testing/fake_bridge";
import { click, flush, open_main, settings } from "../harness";
import { size_text } from "./wording";

afterEach(() => {
  vi.useRealTimers();
});

const theirs = settings({
  ignored: ["com.example.a", "com.example.b"],
  skipped: { "com.example.c": "3.0" },
  checkEveryHours: 6,
  autoUpdate: true,
});
const summary = (fields: Partial<BackupSummary> = {}): BackupSummary => ({
  totalBytes: 3_000_000_000,
  deletedAppsBytes: 0,
  count: 3,
  folder: "/b",
  ...fields,
});

/** The shell as it stores settings: with the menu bar off, the Dock icon stays on. */
const store = (a: Record<string, unknown>) => {
  const s = a.settings as Settings;
  return s.menuBar ? s : { ...s, showInDock: true };
};

async function open_settings(setup?: (shell: FakeBridge) => void, stored: Settings = theirs) {
  const opened = await open_main((s) => {
    s.answer("get_settings", stored).answer("set_settings", store).answer("backup_summary", summary());
    setup?.(s);
  });
  opened.shell.emit("loam://navigate", "settings");
  await flush();
  return opened;
}
const last_sent = (shell: FakeBridge) => shell.args_of("set_settings").at(-1)?.settings;
const sw = (name: string) => screen.getByRole("switch", { name });
const select = (name: string) => screen.getByRole("combobox", { name }) as HTMLSelectElement;
async function choose(name: string, value: number) {
  fireEvent.change(select(name), { target: { value: String(value) } });
  await flush();
}

describe("size_text", () => {
  it.each([
    [1_500_000_000, "1.5 GB"],
    [1_000_000_000, "1.0 GB"],
    [999_600_000, "1000 MB"],
    [2_000_000, "2 MB"],
    [400_000, "under 1 MB"],
    [0, "0 MB"],
  ])("%d bytes", (bytes, text) => {
    expect(size_text(bytes)).toBe(text);
  });
});

describe("each control sends the whole record over the shell's latest", () => {
  it.each<[string, () => Promise<void>, Partial<Settings>]>([
    ["check interval", () => choose("Check automatically", 24), { checkEveryHours: 24 }],
    ["notify", () => click(sw("Notify me")), { notify: false }],
    ["automatic installs", () => click(sw("Install updates automatically")), { autoUpdate: false }],
    ["skip open apps", () => click(screen.getByText("Skip apps that are open")), { autoSkipOpen: false }],
    ["no password", () => click(screen.getByRole("checkbox", { name: /Never ask for my password/ })), { autoNoPassword: false }],
    ["major versions", () => click(screen.getByRole("checkbox", { name: /Ask first for major/ })), { askMajor: false }],
    ["quiet hours", () => click(screen.getByRole("checkbox", { name: "Only install during set hours" })), { quietHours: { from: 22, to: 7 } }],
    ["backup days", () => choose("Keep backups for", 0), { backupDays: 0 }],
    ["backup size", () => choose("Never use more than", 25), { backupMaxGb: 25 }],
    ["menu bar", () => click(sw("Menu bar")), { menuBar: false }],
    ["dock", () => click(sw("Dock")), { showInDock: false }],
    ["reset choices", () => click(screen.getByRole("button", { name: "Reset" })), { ignored: [], skipped: {}, pinned: {} }],
  ])("%s", async (_, act, patch) => {
    const { shell } = await open_settings();
    // The shell's record changed since it was read (a choice made in the popover, say).
    const newer = { ...theirs, pinned: { "com.example.d": 4 } };
    shell.answer("set_settings", () => newer);
    await click(sw("Notify me"));
    shell.answer("set_settings", store);
    await act();
    expect(last_sent(shell)).toEqual({ ...newer, ...patch });
    expect(shell.args_of("set_settings").at(-1)?.seen).toEqual(newer);
  });
});

describe("until the shell's settings are in", () => {
  /** Every control that changes the settings, and whether it is enabled. */
  const setting_controls = () =>
    [
      ...screen.getAllByRole("switch"),
      ...screen.getAllByRole("combobox"),
      ...screen.getAllByRole("checkbox"),
      ...screen.queryAllByRole("button", { name: "Reset" }),
    ].map((el) => [el.getAttribute("aria-label") ?? el.textContent, !(el as HTMLButtonElement).disabled]);
  const all = (enabled: boolean) => setting_controls().map(([name]) => [name, enabled]);

  it("before they first arrive, no control that changes them can be pressed", async () => {
    const { shell } = await open_settings((s) => s.defer("get_settings"));
    expect(setting_controls()).toHaveLength(11);
    expect(setting_controls()).toEqual(all(false));
    for (const el of [...screen.getAllByRole("switch"), ...screen.getAllByRole("checkbox")]) await click(el);
    expect(shell.commands()).not.toContain("set_settings");
    // What does not change them still works.
    expect(screen.getByRole("button", { name: "Show in Finder" })).toBeEnabled();
    expect(screen.getByRole("button", { name: "Check for Loam updates" })).toBeEnabled();

    shell.pending("get_settings")[0].resolve(theirs);
    await flush();
    expect(setting_controls()).toHaveLength(12);
    expect(setting_controls()).toEqual(all(true));
  });

  it("settings the shell tells before its answer count as its settings", async () => {
    const { shell } = await open_main((s) => s.defer("get_settings"));
    shell.emit("loam://navigate", "settings");
    await flush();
    expect(setting_controls()).toEqual(all(false));
    shell.emit("loam://settings-changed", { ...theirs, notify: false });
    await flush();
    expect(setting_controls()).toEqual(all(true));
    // The answer was read before the change it was overtaken by.
    shell.pending("get_settings")[0].resolve(theirs);
    await flush();
    expect(sw("Notify me")).toHaveAttribute("aria-checked", "false");
  });
});

describe("what another window changes", () => {
  it("shows the settings every change leaves, also while a change of its own is on its way", async () => {
    const { shell } = await open_settings((s) => s.defer("set_settings"));
    await click(sw("Notify me"));
    // A roll-back skipped a version meanwhile; the shell tells it before it answers this page.
    const skipped = { ...theirs, skipped: { ...theirs.skipped, "com.example.atlas": "2.2" } };
    shell.emit("loam://settings-changed", skipped);
    await flush();
    expect(sw("Notify me")).toHaveAttribute("aria-checked", "false");
    expect(screen.getByText("2 ignored, 2 skipped")).toBeInTheDocument();
    const sent = shell.pending("set_settings")[0];
    expect(sent.args).toEqual({ settings: { ...theirs, notify: false }, seen: theirs });
    shell.emit("loam://settings-changed", { ...skipped, notify: false });
    sent.resolve({ ...skipped, notify: false });
    await flush();
    expect(sw("Notify me")).toHaveAttribute("aria-checked", "false");
    expect(screen.getByText("2 ignored, 2 skipped")).toBeInTheDocument();
  });

  it("the summary follows backups deleted in another window", async () => {
    const { shell } = await open_settings();
    await click(screen.getByRole("button", { name: "Delete all…" }));
    expect(screen.getByRole("button", { name: "Delete all 3?" })).toBeInTheDocument();
    shell.answer("backup_summary", summary({ count: 1, totalBytes: 1_000_000_000 }));
    shell.emit("loam://backups-changed");
    await flush();
    expect(screen.getByText("1.0 GB in 1 backup")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Delete all 1?" })).toBeInTheDocument();
    shell.answer("backup_summary", summary({ count: 0, totalBytes: 0 }));
    shell.emit("loam://backups-changed");
    await flush();
    expect(screen.getByText("0 MB in 0 backups")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /^Delete all/ })).toBeNull();
  });
});

describe("what the controls allow", () => {
  it.each<[string, Partial<Settings>, boolean, boolean]>([
    ["never checking", { checkEveryHours: 0 }, true, false],
    ["no automatic installs", { autoUpdate: false }, false, false],
    ["checking and installing", {}, false, true],
  ])("%s: the install switch and the sub-settings", async (_, fields, disabled, subs) => {
    await open_settings(undefined, { ...theirs, ...fields });
    const install = sw("Install updates automatically");
    expect(install.hasAttribute("disabled")).toBe(disabled);
    expect(install).toHaveAttribute("aria-checked", String(theirs.autoUpdate && fields.autoUpdate !== false));
    expect(screen.queryByText("Skip apps that are open") !== null).toBe(subs);
  });

  it("switching the menu bar off shows the Dock on and disabled, as the shell stored it", async () => {
    const { shell } = await open_settings(undefined, { ...theirs, showInDock: false });
    expect(sw("Dock")).toHaveAttribute("aria-checked", "false");
    await click(sw("Menu bar"));
    expect(last_sent(shell)).toMatchObject({ menuBar: false, showInDock: false });
    expect(sw("Dock")).toHaveAttribute("aria-checked", "true");
    expect(sw("Dock")).toBeDisabled();
  });

  it("quiet hours start at 22 to 7, change one end at a time and never meet", async () => {
    const { shell } = await open_settings(undefined, { ...theirs, quietHours: { from: 1, to: 5 } });
    const box = screen.getByRole("checkbox", { name: "Only install during set hours" });
    expect([select("From").value, select("To").value]).toEqual(["1", "5"]);
    await click(box);
    expect(last_sent(shell)).toMatchObject({ quietHours: null });
    expect(screen.queryByRole("combobox", { name: "From" })).toBeNull();
    await click(box);
    expect(last_sent(shell)).toMatchObject({ quietHours: { from: 22, to: 7 } });
    await choose("To", 6);
    expect(last_sent(shell)).toMatchObject({ quietHours: { from: 22, to: 6 } });

    const sent = shell.args_of("set_settings").length;
    const from_six = within(select("From")).getByRole("option", { name: "6 AM" }) as HTMLOptionElement;
    expect(from_six.disabled).toBe(true);
    await choose("From", 6);
    expect(shell.args_of("set_settings")).toHaveLength(sent);
    expect(screen.getByText("Only install between")).toBeInTheDocument();
  });

  it.each<[string, Partial<Settings>, string, string]>([
    ["check interval", { checkEveryHours: 12 }, "Check automatically", "Every 12 hours"],
    ["backup days", { backupDays: 14 }, "Keep backups for", "14 days"],
    ["backup size", { backupMaxGb: 3 }, "Never use more than", "3 GB"],
    ["quiet hours", { quietHours: { from: 30, to: 7 } }, "From", "30"],
  ])("a stored %s outside the choices shows as itself", async (_, fields, name, label) => {
    await open_settings(undefined, { ...theirs, ...fields });
    const el = select(name);
    expect(el.selectedOptions[0].textContent).toBe(label);
  });
});

describe("backups", () => {
  it.each<[string, BackupSummary | null, string, string[]]>([
    ["one backup", summary({ totalBytes: 2_000_000, count: 1 }), "2 MB in 1 backup", ["Delete all…"]],
    ["an empty folder", summary({ totalBytes: 0, count: 0 }), "0 MB in 0 backups", []],
    ["some of deleted apps", summary({ deletedAppsBytes: 400_000 }), "3.0 GB in 3 backups", ["Of deleted apps", "Delete all…"]],
    ["no summary", null, "Backups", []],
  ])("%s", async (_, answer, title, buttons) => {
    await open_settings((s) => (answer ? s.answer("backup_summary", answer) : s.fail("backup_summary", "no folder")));
    const group = screen.getByRole("region", { name: "Backups" });
    expect(group.querySelector(".setting-title")).toHaveTextContent(title);
    const remove = within(group).queryByText("Remove backups")?.closest(".setting") as HTMLElement | null;
    expect(remove ? within(remove).getAllByRole("button").map((b) => b.textContent) : []).toEqual(buttons);
  });

  it("Delete all arms first, then deletes and fetches the summary again; deleted apps disarm it", async () => {
    const { shell } = await open_settings((s) =>
      s.answer("backup_summary", summary({ deletedAppsBytes: 2_000_000 })).answer("delete_backups", 1),
    );
    expect(screen.getByText("2 MB belongs to apps you've deleted.")).toBeInTheDocument();
    await click(screen.getByRole("button", { name: "Delete all…" }));
    expect(shell.commands()).not.toContain("delete_backups");
    await click(screen.getByRole("button", { name: "Of deleted apps" }));
    expect(screen.getByRole("button", { name: "Delete all…" })).toBeInTheDocument();

    shell.fail("delete_backups", "Wait for the current updates to finish");
    await click(screen.getByRole("button", { name: "Delete all…" }));
    const armed = screen.getByRole("button", { name: "Delete all 3?" });
    expect(armed).toHaveClass("btn", "danger");
    await click(armed);
    expect(shell.args_of("delete_backups")).toEqual([{ scope: "deleted" }, { scope: "all" }]);
    expect(shell.commands().filter((c) => c === "backup_summary")).toHaveLength(3);
    expect(document.querySelector(".toast")).toBeNull();
  });

  it("keeps the summary of the latest request", async () => {
    const { shell } = await open_settings((s) => s.defer("backup_summary").answer("delete_backups", 1));
    shell.pending("backup_summary")[0].resolve(summary({ count: 3 }));
    await flush();
    await click(screen.getByRole("button", { name: "Delete all…" }));
    await click(screen.getByRole("button", { name: "Delete all 3?" }));
    await click(screen.getByRole("button", { name: "Delete all…" }));
    await click(screen.getByRole("button", { name: "Delete all 3?" }));
    const [older, newer] = shell.pending("backup_summary");
    newer.resolve(summary({ count: 0, totalBytes: 0 }));
    older.resolve(summary({ count: 2 }));
    await flush();
    expect(screen.getByText("0 MB in 0 backups")).toBeInTheDocument();
  });

  it("reveals the folder", async () => {
    const { shell } = await open_settings((s) => s.answer("reveal_backups", null));
    await click(screen.getByRole("button", { name: "Show in Finder" }));
    expect(shell.commands()).toContain("reveal_backups");
  });
});

describe("about", () => {
  const status = (fields: Partial<SelfUpdate> = {}): SelfUpdate => ({
    current: "0.3.3",
    version: "0.4.0",
    notes: null,
    pageUrl: "https://larchmere.co/loam",
    downloadUrl: null,
    sha256: null,
    canInstall: true,
    ...fields,
  });
  it.each<[string, SelfUpdate | null, string, string, string, boolean]>([
    ["an installable release", status(), "Loam 0.4.0 is available.", "Install and relaunch", "install_self_update", true],
    ["a release to download", status({ canInstall: false }), "Loam 0.4.0 is available. Download it from larchmere.co.", "Download 0.4.0", "open_url", true],
    ["a release without a page", status({ canInstall: false, pageUrl: null }), "Loam 0.4.0 is available. Download it from larchmere.co.", "Download 0.4.0", "", false],
    ["no release known", null, "No accounts, nothing that identifies you.", "Check for Loam updates", "check_self_update", true],
  ])("%s", async (_, self, detail, button, command, enabled) => {
    const { shell } = await open_settings((s) =>
      s.answer("self_update_status", self).answer("install_self_update", null).answer("open_url", null).defer("check_self_update"),
    );
    const about = screen.getByRole("region", { name: "About" });
    expect(about.querySelector(".setting-title")).toHaveTextContent("Loam 0.3.3");
    expect(about.querySelector(".setting-detail")?.textContent).toContain(detail);
    const btn = within(about).getByRole("button", { name: button });
    expect(btn.hasAttribute("disabled")).toBe(!enabled);
    if (!enabled) return;
    await click(btn);
    expect(shell.commands()).toContain(command);
    if (command === "check_self_update") {
      expect(within(about).getByRole("button", { name: "Checking…" })).toBeDisabled();
      shell.pending("check_self_update")[0].reject("offline");
      await flush();
      expect(within(about).getByRole("button", { name: "Check for Loam updates" })).toBeEnabled();
    }
  });

  it.each<[string, Partial<Settings>, string | null]>([
    ["ignored and skipped", {}, "2 ignored, 1 skipped"],
    ["every kind", { beta: ["x"], snoozed: { y: 1 }, pinned: { z: 2 } }, "2 ignored, 1 on beta channels, 1 skipped, 1 reminding later, 1 staying on a version"],
    ["none", { ignored: [], skipped: {} }, null],
  ])("per-app choices: %s", async (_, fields, text) => {
    await open_settings(undefined, { ...theirs, ...fields });
    const line = screen.queryByText("Per-app choices")?.closest(".setting");
    expect(line?.querySelector(".setting-detail")?.textContent ?? null).toBe(text);
  });
});
