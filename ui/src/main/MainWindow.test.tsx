import { screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Report } from "../bridge/records";
import { LEGACY_PREFS_KEY } from "../rules";
import type { FakeBridge } from "../testing/fake_bridge";
import { app, report, update } from "../testing/records";
import { click, flush, NOW, open_main, run_check, settings } from "./harness";

afterEach(() => {
  vi.useRealTimers();
});

const foo = app("Foo", { version: "1.4" });
const bar = app("Bar");
const baz = app("Baz");

function row(name: string | RegExp) {
  return screen.getByRole("option", { name });
}
function panel(name: string) {
  return screen.getByRole("complementary", { name: `${name} details` });
}
function toasts(): string[] {
  return [...document.querySelectorAll(".toast")].map((t) => `${t.className}: ${t.textContent}`);
}
async function open_row(name: string) {
  await click(within(row(new RegExp(name))).getByText(name));
  return panel(name);
}
/** The settings the last set_settings carried. */
function last_sent(shell: FakeBridge) {
  return shell.args_of("set_settings").at(-1)?.settings as ReturnType<typeof settings>;
}

describe("start-up", () => {
  it("listens to every event before its first command, loads the settings, then checks", async () => {
    const { shell } = await open_main((s) => s.defer("get_settings"));
    const first_command = shell.calls.findIndex((c) => !c.cmd.startsWith("plugin:"));
    expect(shell.calls.slice(0, first_command).map((c) => c.args.event)).toEqual([
      "loam://check-started",
      "loam://report",
      "loam://check-finished",
      "loam://update-started",
      "loam://update",
      "loam://update-finished",
      "loam://self-update",
      "loam://history-changed",
      "loam://backups-changed",
      "loam://settings-changed",
      "loam://save-failed",
      "loam://navigate",
      "loam://select",
    ]);
    expect(shell.commands()).not.toContain("check_updates");
    shell.pending("get_settings")[0].resolve(settings());
    await flush();
    expect(shell.commands().slice(-2)).toEqual(["get_settings", "check_updates"]);
  });

  it("keeps edits waiting and asks again until the shell's settings arrive", async () => {
    const theirs = settings({ ignored: ["com.example.old"], skipped: { "com.example.bar": "3.0" } });
    const { shell } = await open_main((s) => s.fail("get_settings", "busy"));
    // The check does not wait for the settings.
    expect(shell.commands()).toContain("check_updates");
    run_check(shell, [update(foo)]);
    await flush();
    const details = await open_row("Foo");
    const ignore = within(details).getByRole("button", { name: /Ignore updates/ });
    expect(ignore).toBeDisabled();
    await click(ignore);
    expect(shell.commands()).not.toContain("set_settings");

    shell.answer("get_settings", theirs);
    await flush(1_000);
    expect(shell.commands().filter((c) => c === "get_settings")).toHaveLength(2);
    await click(within(panel("Foo")).getByRole("button", { name: /Ignore updates/ }));
    expect(last_sent(shell)).toEqual({ ...theirs, ignored: ["com.example.old", foo.bundleId] });
  });

  it.each([
    { stored: true, key_left: null },
    { stored: false, key_left: '{"ignored":["com.example.legacy"]}' },
  ])("merges the legacy lists once (stored: $stored)", async ({ stored, key_left }) => {
    localStorage.setItem(LEGACY_PREFS_KEY, '{"ignored":["com.example.legacy"]}');
    const { shell } = await open_main((s) => {
      s.answer("get_settings", settings({ ignored: ["com.example.kept"] }));
      if (!stored) s.fail("set_settings", "disk full");
    });
    expect(shell.args_of("set_settings")).toEqual([
      {
        settings: settings({ ignored: ["com.example.kept", "com.example.legacy"] }),
        seen: settings({ ignored: ["com.example.kept"] }),
      },
    ]);
    expect(localStorage.getItem(LEGACY_PREFS_KEY)).toBe(key_left);
    expect(shell.commands().at(-1)).toBe("check_updates");
    expect(toasts()).toEqual([]);
  });

  it("fills the lists from the shell's snapshot when a check was already running", async () => {
    const { shell } = await open_main((s) =>
      s.fail("check_updates", "A check is already running").answer("snapshot", {
        reports: [update(foo)],
        lastCheck: null,
        checking: true,
        updating: false,
      }),
    );
    expect(row(/Foo/)).toBeInTheDocument();
    expect(screen.getByText("Checking 1 of 1")).toBeInTheDocument();
    // The rest of the running check's reports join the list.
    shell.emit("loam://report", update(bar));
    shell.emit("loam://check-finished", NOW / 1000);
    expect(row(/Bar/)).toBeInTheDocument();
    expect(screen.getByText("Last checked just now")).toBeInTheDocument();
    expect(toasts()).toEqual([]);
  });

  it("says once, with the shell's text, that the settings keep failing", async () => {
    const { shell } = await open_main((s) => s.fail("get_settings", "Can't read settings.json"));
    // One failure may pass: the next attempt comes a second later.
    expect(toasts()).toEqual([]);
    await flush(1_000);
    expect(toasts()).toEqual(["toast t-error: Can't read settings.json"]);
    await flush(2_000);
    expect(toasts()).toEqual(["toast t-error: Can't read settings.json"]);
    await flush(4_000);
    expect(shell.commands().filter((c) => c === "get_settings")).toHaveLength(4);
    expect(toasts()).toEqual([]);
  });

  it("keeps the defaults and still checks when the settings never come", async () => {
    const { shell } = await open_main((s) => s.fail("get_settings", "no"));
    expect(shell.commands()).toContain("check_updates");
    expect(screen.getByText("Auto-install on")).toBeInTheDocument();
  });
});

describe("a check", () => {
  const reports: Report[] = [
    update(foo, "2.0", { install: { kind: "homebrew", cask: "foo" } }),
    update(bar, "5.0", { install: { kind: "appStore", url: "macappstore://x" } }),
    update(baz, "3.0", { hold: { kind: "skipped", version: "3.0" } }),
    update(app("Major"), "9.0", { major: true }),
    report(app("Current")),
    report(app("Broken"), { status: "failed", errors: [{ source: "github", message: "404" }] }),
    update(app("Quiet"), "2.0"),
  ];

  it("sorts the reports into lists, groups and counts", async () => {
    const { shell } = await open_main((s) =>
      s.answer("get_settings", settings({ ignored: ["com.example.quiet", "com.example.gone"] })),
    );
    shell.emit("loam://check-started", reports.map((r) => r.app));
    expect(screen.getByText("Looking for updates…")).toBeInTheDocument();
    for (const r of reports) shell.emit("loam://report", r);
    shell.emit("loam://check-finished", NOW / 1000);

    const groups = [...document.querySelectorAll(".group")].map((g) =>
      [...g.querySelectorAll(".group-head span, .row-name")].map((e) => e.textContent),
    );
    expect(groups).toEqual([
      ["Ready to install", "1", "Foo"],
      ["App Store", "1", "Bar"],
      ["Needs you", "1", "Major"],
      ["Skipped", "1", "Baz"],
    ]);
    expect(screen.getByRole("button", { name: /Update all 2/ })).toHaveAttribute(
      "title",
      "1 install here; 1 finish in the App Store or the app",
    );
    expect(document.querySelector(".header-count")).toHaveTextContent("3");
    expect(document.querySelector(".tool-badge")).toHaveTextContent("3");
    expect(document.querySelector(".statusbar")).toHaveTextContent(
      "7 apps · 2 ignored · 3 with updatesLast checked just nowNext check in 6h 0mAuto-install on",
    );

    for (const [tool, names, trailing] of [
      ["Up to date", ["Current"], "1.0"],
      ["Unsupported", ["Broken"], "GitHub didn't answer"],
      ["Ignored", ["Quiet"], "1.0→2.0"],
    ] as const) {
      await click(screen.getByRole("button", { name: tool }));
      expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent(tool);
      const options = screen.getAllByRole("option");
      expect(options.map((o) => o.querySelector(".row-name")?.textContent)).toEqual(names);
      expect(options[0]).toHaveTextContent(trailing);
    }
  });

  it("filters a list by source and counts each source", async () => {
    const { shell } = await open_main();
    run_check(shell, reports);
    await click(screen.getByRole("button", { name: /Filter/ }));
    const menu = screen.getByRole("menu", { name: "Filter by source" });
    const items = within(menu).getAllByRole("menuitemradio");
    expect(items.map((i) => [i.textContent, (i as HTMLButtonElement).disabled])).toEqual([
      ["All sources5", false],
      ["Homebrew0", true],
      ["Sparkle5", false],
      ["App Store0", true],
      ["Electron0", true],
      ["GitHub0", true],
    ]);
    await click(items[2]);
    expect(screen.queryByRole("menu")).toBeNull();
    await click(screen.getByRole("button", { name: "Up to date" }));
    expect(screen.getByText("Nothing here from this source")).toBeInTheDocument();
  });

  it("shows the mass-failure banner only after the check", async () => {
    const { shell } = await open_main();
    const failed = [foo, bar].map((a) => report(a, { status: "failed" }));
    shell.emit("loam://check-started", [foo, bar]);
    for (const r of failed) shell.emit("loam://report", r);
    expect(screen.queryByText(/Couldn't check/)).toBeNull();
    shell.emit("loam://check-finished", NOW / 1000);
    expect(screen.getByRole("status", { name: "" })).toHaveTextContent(
      "Couldn't check 2 of 2 apps. You may be offline. The list may be out of date.",
    );
    expect(screen.getByText("Couldn't check most apps. Try again when you're online.")).toBeInTheDocument();
    await click(screen.getByRole("button", { name: "Try again" }));
    expect(shell.commands().filter((c) => c === "check_updates")).toHaveLength(2);
  });
});

describe("an update run", () => {
  it("sums up every job by its last phase, also across a check started during the run", async () => {
    const apps = ["A", "B", "C", "D", "E"].map((n) => app(n));
    const { shell } = await open_main();
    run_check(shell, apps.map((a) => update(a)));
    await click(screen.getByRole("button", { name: /Update all 5/ }));
    expect(shell.args_of("update_apps")).toEqual([{ ids: apps.map((a) => a.path) }]);

    const [a, b, c, d, e] = apps.map((x) => x.path);
    shell.emit("loam://update-started", [a, b, c, d, e]);
    expect(screen.getByRole("button", { name: "Updating…" })).toBeDisabled();
    shell.emit("loam://update", { id: a, phase: "downloading", received: 500, total: 1000 });
    expect(row(/^A/)).toHaveTextContent("Downloading 50%");
    shell.emit("loam://update", { id: a, phase: "done", version: "2.0" });
    expect(screen.getByText("Updated")).toBeInTheDocument();
    // A check in the middle of the run empties the phases.
    shell.emit("loam://check-started", apps);
    shell.emit("loam://update", { id: b, phase: "handoff", message: "Opened the App Store" });
    shell.emit("loam://update", { id: c, phase: "failed", message: "the download failed" });
    shell.emit("loam://update", { id: d, phase: "done", version: "2.0" });
    shell.emit("loam://update", { id: e, phase: "installing" });
    const backups_asked = () => shell.commands().filter((x) => x === "list_backups").length;
    const before = backups_asked();
    shell.emit("loam://update-finished");
    await flush();
    expect(toasts()).toEqual(["toast t-error: 2 updated · 1 to finish elsewhere · 1 failed"]);
    expect(backups_asked()).toBe(before + 1);
  });

  it("shows the version a job installed at once, in the row's details", async () => {
    const a = app("Quill", { version: "1.4", build: "140" });
    const { shell } = await open_main();
    run_check(shell, [update(a, "1.5")]);
    const details = await open_row("Quill");
    const installed = () => within(details).getByText("Installed").nextElementSibling?.textContent;
    expect(installed()).toBe("1.4 (140)");
    shell.emit("loam://update-started", [a.path]);
    shell.emit("loam://update", { id: a.path, phase: "done", version: "1.5" });
    await flush();
    expect(installed()).toBe("1.5");
  });

  it.each([
    ["every job done", ["done", "done"], ["toast t-ok: 2 updated"]],
    ["no job reached an end", ["installing", "waiting"], []],
  ])("%s", async (_name, last, want) => {
    const apps = [app("A"), app("B")];
    const { shell } = await open_main();
    run_check(shell, apps.map((a) => update(a)));
    shell.emit("loam://update-started", apps.map((a) => a.path));
    apps.forEach((a, i) =>
      shell.emit("loam://update", { id: a.path, phase: last[i], version: "2.0", message: "Quit A" }),
    );
    shell.emit("loam://update-finished");
    await flush();
    expect(toasts()).toEqual(want);
  });
});

describe("toasts", () => {
  it("shows three at most, each for five seconds", async () => {
    const { shell } = await open_main((s) => s.fail("reveal_app", "gone"));
    run_check(shell, [update(foo)]);
    const details = await open_row("Foo");
    const reveal = within(details).getByRole("button", { name: "Show in Finder" });
    for (let i = 0; i < 3; i++) {
      await click(reveal);
      await flush(1_000);
    }
    expect(toasts()).toHaveLength(3);
    // The fourth pushes out the first; the second leaves five seconds after it came.
    await click(reveal);
    expect(toasts()).toHaveLength(3);
    await flush(2_999);
    expect(toasts()).toHaveLength(3);
    await flush(1);
    expect(toasts()).toHaveLength(2);
    await flush(5_000);
    expect(toasts()).toEqual([]);
  });

  it.each([
    ["A check is already running", []],
    ["Loam can't find your home folder", ["toast t-error: Loam can't find your home folder"]],
  ])("a refused check (%s)", async (text, want) => {
    const { shell } = await open_main((s) => s.answer("snapshot", { reports: [], lastCheck: null, checking: true, updating: false }));
    shell.emit("loam://check-started", []);
    shell.emit("loam://check-finished", NOW / 1000);
    shell.fail("check_updates", text);
    await click(screen.getByRole("button", { name: /Check/ }));
    expect(toasts()).toEqual(want);
  });
});
