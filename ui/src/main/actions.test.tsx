import { screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Report } from "../bridge/records";
import type { FakeBridge } from "../testing/fake_bridge";
import { app, finding, report, update } from "../testing/records";
import { click, flush, open_main, run_check, settings } from "./harness";

afterEach(() => {
  vi.useRealTimers();
});

const foo = app("Foo", { version: "1.4", sparkleFeed: "https://example.com/feed.xml" });
const best = finding("sparkle", "2.0", { isUpdate: true, pageUrl: "https://example.com/foo" });
const foo_update = update(foo, "2.0", {
  best,
  findings: [best],
  errors: [{ source: "github", message: "404" }],
  major: true,
});
const backup = { bundleId: foo.bundleId, version: "1.2", path: "/b/Foo.app", newest: true, made: 1 };
const theirs = settings({
  ignored: ["com.example.other"],
  skipped: { "com.example.bar": "3.0" },
  snoozed: { "com.example.baz": 1_900_000_000 },
  pinned: { "com.example.qux": 4 },
});

async function open_foo(setup?: (shell: FakeBridge) => void, r: Report = foo_update) {
  const opened = await open_main((s) => {
    s.answer("get_settings", theirs).answer("list_backups", [backup]);
    setup?.(s);
  });
  run_check(opened.shell, [r]);
  await click(within(screen.getByRole("option", { name: /Foo/ })).getByText("Foo"));
  return { ...opened, panel: screen.getByRole("complementary", { name: "Foo details" }) };
}
function toasts(): string[] {
  return [...document.querySelectorAll(".toast")].map((t) => `${t.className}: ${t.textContent}`);
}
async function from_menu(panel: HTMLElement, item: string | RegExp) {
  await click(within(panel).getByRole("button", { name: "More update options" }));
  await click(screen.getByRole("menuitem", { name: item }));
}

describe("each action sends its command", () => {
  it.each<[string, (panel: HTMLElement) => Promise<void>, string, object, string[]]>([
    ["update", (p) => click(within(p).getByRole("button", { name: /Update to 2.0/ })), "update_apps", { ids: [foo.path] }, []],
    ["skip", (p) => from_menu(p, "Skip version 2.0"), "set_choice",
      { bundleId: foo.bundleId, choice: "skip", version: "2.0", days: 30 }, ["toast t-ok: Skipping Foo 2.0"]],
    ["snooze", (p) => from_menu(p, "Remind me in 30 days"), "set_choice",
      { bundleId: foo.bundleId, choice: "snooze", version: "2.0", days: 30 },
      ["toast t-ok: Loam will remind you about Foo in 30 days"]],
    ["pin", (p) => from_menu(p, "Stay on version 1.x"), "set_choice",
      { bundleId: foo.bundleId, choice: "pin", version: "1.4", days: 30 }, ["toast t-ok: Foo stays on version 1.x"]],
    ["never update", (p) => from_menu(p, "Never update Foo"), "set_settings",
      { settings: { ...theirs, ignored: ["com.example.other", foo.bundleId] }, seen: theirs }, []],
    ["ignore", (p) => click(within(p).getByRole("button", { name: /Ignore updates/ })), "set_settings",
      { settings: { ...theirs, ignored: ["com.example.other", foo.bundleId] }, seen: theirs }, []],
    ["beta", (p) => click(within(p).getByRole("checkbox", { name: "Include beta versions" })), "set_settings",
      { settings: { ...theirs, beta: [foo.bundleId] }, seen: theirs }, []],
    ["reveal", (p) => click(within(p).getByRole("button", { name: "Show in Finder" })), "reveal_app", { path: foo.path }, []],
    ["website", (p) => click(within(p).getByRole("button", { name: "Open website" })), "open_url",
      { url: "https://example.com/foo" }, []],
    ["report", (p) => click(within(p).getByRole("button", { name: /Report it/ })), "send_report",
      { report: expect.objectContaining({ app: "Foo", installed: "1.4", found: "2.0", source: "sparkle" }) },
      ["toast t-ok: Thanks! Your report on Foo was sent to the Loam team."]],
  ])("%s", async (_name, act, command, args, want_toasts) => {
    const { shell, panel } = await open_foo((s) =>
      s.answer("set_choice", theirs).answer("reveal_app", null).answer("open_url", null).answer("send_report", null),
    );
    await act(panel);
    expect(shell.args_of(command)).toEqual([args]);
    expect(toasts()).toEqual(want_toasts);
  });

  it("clears a hold from its box", async () => {
    const held = update(foo, "2.0", { hold: { kind: "skipped", version: "2.0" } });
    const { shell, panel } = await open_foo((s) => s.answer("set_choice", theirs), held);
    expect(within(panel).getByText("2.0 skipped")).toBeInTheDocument();
    await click(within(panel).getByRole("button", { name: "Show this update again" }));
    expect(shell.args_of("set_choice")).toEqual([{ bundleId: foo.bundleId, choice: "clear", version: "2.0", days: 30 }]);
    expect(toasts()).toEqual(["toast t-ok: Foo's update is back"]);
  });

  it.each([
    ["a fresh clock", 0, 30],
    ["a clock that last ticked 29 s ago", 29_000, 30],
    ["a shell that snoozes 7 days ahead", 0, 7],
  ])("a snooze reads the shell's days in its toast, its row and its panel, with %s", async (_name, since_tick, days) => {
    // The shell snoozes from its own clock, in whole seconds; its answer holds the day it chose.
    const until = () => Math.floor(Date.now() / 1000) + days * 86_400;
    const { shell, panel } = await open_foo((s) => s.answer("set_choice", () => ({ ...theirs, snoozed: { [foo.bundleId]: until() } })));
    await flush(since_tick);
    await from_menu(panel, "Remind me in 30 days");
    // Then it sends the report again with the hold the choice made.
    shell.emit("loam://report", { ...foo_update, hold: { kind: "snoozed", until: until() } });
    await flush();
    expect(toasts()).toEqual([`toast t-ok: Loam will remind you about Foo in ${days} days`]);
    expect(screen.getByRole("option", { name: /Foo/ }).querySelector(".badge")).toHaveTextContent(`Reminding you in ${days} days`);
    expect(within(panel).getByText(/^Reminding you in/)).toHaveTextContent(`Reminding you in ${days} days`);
  });

  it("rolls back, then reads the backups, and the next change is made over the skip the shell told", async () => {
    const after = { ...theirs, skipped: { ...theirs.skipped, [foo.bundleId]: "1.4" } };
    const { shell, panel } = await open_foo((s) => s.answer("roll_back", "1.2"));
    shell.defer("roll_back");
    await click(within(panel).getByRole("button", { name: "Roll back to 1.2" }));
    expect(shell.args_of("roll_back")).toEqual([{ path: foo.path }]);
    // The shell tells every page the skip it stored before it answers.
    shell.emit("loam://settings-changed", after);
    shell.pending("roll_back")[0].resolve("1.2");
    await flush();
    expect(shell.commands().at(-1)).toEqual("list_backups");
    expect(toasts()).toEqual(["toast t-ok: Foo is back on 1.2. Loam will skip the version you left."]);
    await click(within(panel).getByRole("checkbox", { name: "Include beta versions" }));
    expect(shell.args_of("set_settings").at(-1)).toEqual({ settings: { ...after, beta: [foo.bundleId] }, seen: after });
  });

  // The shell tells every page that settings.json could not be saved before it answers.
  const not_saved = "Loam couldn't save settings.json: Operation not permitted (os error 1)";

  it.each([
    ["settings.json", not_saved, "toast t-error: Foo is back on 1.2, but Loam couldn't save the skip of the version you left."],
    ["history.json", "Loam couldn't save history.json: No space left on device (os error 28)",
      "toast t-ok: Foo is back on 1.2. Loam will skip the version you left."],
  ])("a roll-back while %s could not be saved says whether the skip was", async (_file, told, toast) => {
    const { shell, panel } = await open_foo((s) => s.answer("roll_back", "1.2"));
    shell.defer("roll_back");
    await click(within(panel).getByRole("button", { name: "Roll back to 1.2" }));
    shell.emit("loam://save-failed", told);
    shell.pending("roll_back")[0].resolve("1.2");
    await flush();
    expect(toasts()).toEqual([`toast t-error: ${told}`, toast]);
  });

  it.each([
    ["a choice", (p: HTMLElement) => from_menu(p, "Skip version 2.0"), "set_choice"],
    ["an ignore", (p: HTMLElement) => click(within(p).getByRole("button", { name: /Ignore updates/ })), "set_settings"],
  ])("%s the shell could not save is said once, and never as done", async (_name, act, command) => {
    const { shell, panel } = await open_foo();
    shell.defer(command);
    await act(panel);
    shell.emit("loam://save-failed", not_saved);
    shell.pending(command)[0].reject(not_saved);
    await flush();
    expect(toasts()).toEqual([`toast t-error: ${not_saved}`]);
  });

  it.each([
    ["the clipboard takes it", true, "toast t-error: Couldn't send the report, so it's copied instead. Paste it in a message to the Loam team."],
    ["the clipboard refuses", false, "toast t-error: Couldn't send the report. Check your connection and try again."],
  ])("a report that cannot be sent: %s", async (_name, copies, toast) => {
    const copied: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: (t: string) => (copies ? (copied.push(t), Promise.resolve()) : Promise.reject(new Error("no"))) },
    });
    const { panel } = await open_foo((s) => s.fail("send_report", "offline"));
    await click(within(panel).getByRole("button", { name: /Report it/ }));
    expect(toasts()).toEqual([toast]);
    expect(copied).toEqual(copies ? [expect.stringContaining("Loam 0.3.3: wrong version report\nApp: Foo")] : []);
  });
});

describe("settings changes", () => {
  it("puts the shown value back when the shell refuses a change", async () => {
    const { shell, panel } = await open_foo((s) => s.defer("set_settings"));
    await click(within(panel).getByRole("button", { name: /Ignore updates/ }));
    // Shown as ignored at once, so it leaves the Updates list.
    expect(screen.queryByRole("option", { name: /Foo/ })).toBeNull();
    shell.pending("set_settings")[0].reject("the disk is full");
    await flush();
    const back = screen.getByRole("complementary", { name: "Foo details" });
    expect(within(back).getByRole("button", { name: /Ignore updates/ })).toBeInTheDocument();
    expect(toasts()).toEqual(["toast t-error: the disk is full"]);
  });

  it("drops an answer older than the latest change, and builds each change on the last", async () => {
    const { shell, panel } = await open_foo((s) => s.defer("set_settings"));
    await click(within(panel).getByRole("checkbox", { name: "Include beta versions" }));
    await click(within(panel).getByRole("button", { name: /Ignore updates/ }));
    const [first, second] = shell.pending("set_settings");
    expect(second.args.settings).toEqual({ ...theirs, beta: [foo.bundleId], ignored: ["com.example.other", foo.bundleId] });
    second.resolve(second.args.settings);
    await flush();
    first.resolve(first.args.settings);
    await flush();
    await click(screen.getByRole("button", { name: "Ignored" }));
    await click(within(screen.getByRole("option", { name: /Foo/ })).getByText("Foo"));
    const now = screen.getByRole("complementary", { name: "Foo details" });
    expect(within(now).getByRole("checkbox", { name: "Include beta versions" })).toBeChecked();
    expect(within(now).getByRole("button", { name: /Stop ignoring/ })).toBeInTheDocument();
  });

  it("never takes an ignored application out with Never update", async () => {
    const ignoring = { ...theirs, ignored: [foo.bundleId] };
    const { shell } = await open_main((s) => s.answer("get_settings", ignoring));
    run_check(shell, [foo_update]);
    await click(screen.getByRole("button", { name: "Ignored" }));
    await click(within(screen.getByRole("option", { name: /Foo/ })).getByText("Foo"));
    const panel = screen.getByRole("complementary", { name: "Foo details" });
    await from_menu(panel, "Never update Foo");
    expect(shell.commands()).not.toContain("set_settings");
    expect(within(panel).getByRole("button", { name: /Stop ignoring/ })).toBeInTheDocument();
  });
});

describe("events", () => {
  it("keeps the backups of the latest request when answers cross", async () => {
    const { shell, panel } = await open_foo((s) => s.defer("list_backups"));
    // Asked at start-up and after the check.
    for (const asked of shell.pending("list_backups")) asked.resolve([backup]);
    shell.emit("loam://history-changed");
    shell.emit("loam://update-finished");
    const [older, newer] = shell.pending("list_backups");
    newer.resolve([{ ...backup, version: "1.3" }]);
    await flush();
    older.resolve([]);
    await flush();
    expect(within(panel).getByRole("button", { name: "Roll back to 1.3" })).toBeInTheDocument();
  });

  it("says what the shell could not save, once while it shows", async () => {
    const { shell } = await open_main();
    const told = "Loam couldn't save history.json: No space left on device (os error 28)";
    shell.emit("loam://save-failed", told);
    shell.emit("loam://save-failed", told);
    expect(toasts()).toEqual([`toast t-error: ${told}`]);
    await flush(5_000);
    shell.emit("loam://save-failed", told);
    expect(toasts()).toEqual([`toast t-error: ${told}`]);
  });

  it("shows an application as its latest report has it", async () => {
    const { shell } = await open_main();
    run_check(shell, [update(foo)]);
    shell.emit("loam://report", report({ ...foo, version: "1.2" }));
    await click(screen.getByRole("button", { name: "Up to date" }));
    expect(screen.getByRole("option", { name: /Foo/ })).toHaveTextContent("1.2");
  });

  it("select opens the list that holds the application, with every source", async () => {
    const cur = app("Current");
    const { shell } = await open_main();
    run_check(shell, [update(foo), report(cur, { best: finding("homebrew", "1.0") })]);
    await click(screen.getByRole("button", { name: /Filter/ }));
    await click(screen.getByRole("menuitemradio", { name: /Sparkle/ }));
    shell.emit("loam://select", cur.path);
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Up to date");
    expect(screen.getByRole("button", { name: /Filter/ })).not.toHaveClass("active");
    expect(screen.getByRole("option", { name: /Current/, selected: true })).toBeInTheDocument();
    expect(screen.getByRole("complementary", { name: "Current details" })).toBeInTheDocument();
  });

  it.each([
    ["history", "History"],
    ["nowhere", "Updates"],
  ])("navigate to %s", async (view, title) => {
    const { shell } = await open_main();
    shell.emit("loam://navigate", view);
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent(title);
  });
});
