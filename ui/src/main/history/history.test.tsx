process.env.TZ = "America/New_York";

import { render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Backup, Entry, Phase, Row } from "../../bridge/records";
import { app, update } from "../../testing/records";
import { click, flush, open_main, run_check } from "../harness";
import { HistoryPage } from "./HistoryPage";
import { day_label, entry_text } from "./wording";

afterEach(() => {
  vi.useRealTimers();
});

/** Seconds of a local time in New York. */
const at = (month: number, day: number, hour: number, minute = 0) =>
  new Date(2026, month - 1, day, hour, minute).getTime() / 1000;

function entry(fields: Partial<Entry> = {}): Entry {
  return {
    at: at(3, 14, 9),
    id: "/Applications/Foo.app",
    bundleId: "com.example.foo",
    name: "Foo",
    from: "1.0",
    to: "2.0",
    source: null,
    how: "manual",
    outcome: "updated",
    message: null,
    ...fields,
  };
}

describe("day_label", () => {
  it.each([
    ["a minute after midnight", at(3, 14, 0, 1), at(3, 14, 0, 10), "Today"],
    ["minutes before midnight", at(3, 13, 23, 55), at(3, 14, 0, 10), "Yesterday"],
    ["two days back", at(3, 12, 15, 5), at(3, 14, 0, 10), "Thursday, Mar 12"],
    ["across the 23-hour day", at(3, 8, 0, 30), at(3, 9, 0, 30), "Yesterday"],
    ["across the 25-hour day", at(11, 1, 0, 30), at(11, 2, 23, 30), "Yesterday"],
    ["after now", at(3, 15, 9), at(3, 14, 12), "Sunday, Mar 15"],
  ])("%s", (_, when, now, label) => {
    expect(day_label(when, now * 1000)).toBe(label);
  });
});

describe("entry_text", () => {
  it.each<[Partial<Entry>, string]>([
    [{ how: "automatic" }, "1.0 → 2.0 · automatic"],
    [{ source: "homebrew" }, "1.0 → 2.0 · Homebrew · by you"],
    [{ source: "custom" as Entry["source"] }, "1.0 → 2.0 · custom · by you"],
    [{ to: null }, "1.0 → ? · by you"],
    [{ outcome: "rolledBack", from: "2.0", to: "1.9", message: "2.0 will be skipped" }, "Rolled back 2.0 → 1.9 · 2.0 will be skipped"],
    [{ outcome: "rolledBack", from: "2.0", to: "1.9", message: "" }, "Rolled back 2.0 → 1.9"],
    [{ outcome: "handedOff", message: "Finish in the App Store" }, "1.0 → 2.0 · Finish in the App Store"],
    [{ outcome: "handedOff" }, "1.0 → 2.0 · finish elsewhere"],
    [{ outcome: "failed", message: "Signature check failed" }, "Signature check failed"],
    [{ outcome: "failed" }, "Failed"],
  ])("%j", (fields, text) => {
    expect(entry_text(entry(fields))).toBe(text);
  });
});

const foo = app("Foo", { version: "2.0" });
const offers: Row = { app: foo, report: update(foo, "2.1") };
const held: Row = { app: foo, report: update(foo, "2.1", { hold: { kind: "skipped", version: "2.1" } }) };
const current: Row = { app: foo };
const backup: Backup = { bundleId: foo.bundleId, version: "1.0", path: "/b/Foo.app", newest: true, made: 1 };
const failed = (hour: number) => entry({ outcome: "failed", at: at(3, 14, hour), message: "No room" });
const updated = (hour: number, to = "2.0") => entry({ at: at(3, 14, hour), to });

/** Each line's name and its end: the button's text, or "-" for the spacer. */
function endings(): string[] {
  return [...document.querySelectorAll(".history-row")].map(
    (li) => `${li.querySelector(".row-name")?.textContent} ${li.querySelector("button")?.textContent ?? "-"}`,
  );
}

describe("the button at the end of a line", () => {
  it.each<[string, Entry[], Row[], Backup[], string[]]>([
    ["Retry only on the newer of two failures", [failed(10), failed(9)], [offers], [], ["Foo Retry", "Foo -"]],
    ["no Retry while the update is held", [failed(10)], [held], [], ["Foo -"]],
    ["no Retry once the report offers nothing", [failed(10)], [current], [], ["Foo -"]],
    ["Roll back on the latest update with its backup", [updated(10), updated(9, "1.5")], [offers], [backup], ["Foo Roll back", "Foo -"]],
    ["entries at the same time are both latest", [updated(10), updated(10)], [offers], [backup], ["Foo Roll back", "Foo Roll back"]],
    ["no Roll back after the app went back", [updated(10, "2.5")], [offers], [backup], ["Foo -"]],
    ["no Roll back without a backup", [updated(10)], [offers], [], ["Foo -"]],
    ["no Roll back with only an older backup", [updated(10)], [offers], [{ ...backup, newest: false }], ["Foo -"]],
    ["no Roll back when the newest backup is the installed version", [updated(10)], [offers], [{ ...backup, version: "2.0" }], ["Foo -"]],
    [
      // Kept under the folder "2.0 _7_": the listing gives the version the copy holds.
      "no Roll back when the newest backup is the installed version kept under a cleaned folder name",
      [updated(10, "2.0 (7)")],
      [{ app: { ...foo, version: "2.0 (7)" } }],
      [{ ...backup, version: "2.0 (7)", path: "/b/2.0 _7_/Foo.app" }],
      ["Foo -"],
    ],
    ["nothing for an app no longer installed", [failed(10), updated(9)], [], [backup], ["Foo -", "Foo -"]],
  ])("%s", (_, entries, rows, backups, expected) => {
    render(<HistoryPage entries={entries} rows={rows} backups={backups} phases={{}} now={at(3, 14, 12) * 1000} onRetry={() => {}} onRollBack={() => {}} />);
    expect(endings()).toEqual(expected);
  });

  it.each<[string, Record<string, Phase>, string[]]>([
    ["Roll back right after the update, by its done phase", { [foo.path]: { phase: "done", version: "2.5" } }, ["Foo Roll back"]],
    ["no Roll back while the phase names another version", { [foo.path]: { phase: "done", version: "2.4" } }, ["Foo -"]],
  ])("%s", (_, phases, expected) => {
    render(<HistoryPage entries={[updated(10, "2.5")]} rows={[offers]} backups={[backup]} phases={phases} now={at(3, 14, 12) * 1000} onRetry={() => {}} onRollBack={() => {}} />);
    expect(endings()).toEqual(expected);
  });

  it("draws the placeholder icon for an app no longer installed", () => {
    render(<HistoryPage entries={[failed(10)]} rows={[]} backups={[]} phases={{}} now={at(3, 14, 12) * 1000} onRetry={() => {}} onRollBack={() => {}} />);
    const placeholder = document.querySelector(".history-row .icon");
    expect(placeholder).toHaveClass("monogram");
    expect(placeholder).toHaveTextContent("");
    expect(screen.getByText("No room")).toHaveClass("history-what", "danger");
  });
});

describe("in the main window", () => {
  it("groups by day, newest first, with their counts", async () => {
    const history = [entry({ at: at(3, 14, 9) }), entry({ at: at(3, 13, 23) }), entry({ at: at(3, 13, 8) })];
    const { shell } = await open_main((s) => s.answer("list_history", history));
    shell.emit("loam://navigate", "history");
    await flush();
    const groups = screen.getAllByRole("region").map((g) => g.querySelector(".group-head")?.textContent);
    expect(groups).toEqual(["Today1", "Yesterday2"]);
  });

  it("keeps the newest answer when an older one arrives after it", async () => {
    const { shell } = await open_main((s) => s.defer("list_history"));
    shell.emit("loam://navigate", "history");
    shell.emit("loam://history-changed", null);
    await flush();
    const [older, newer] = shell.pending("list_history");
    newer.resolve([entry({ name: "Newer" })]);
    await flush();
    older.resolve([entry({ name: "Older" })]);
    await flush();
    expect(endings()).toEqual(["Newer -"]);
  });

  it("shows the empty state without entries", async () => {
    const { shell } = await open_main();
    shell.emit("loam://navigate", "history");
    await flush();
    expect(document.querySelector(".content .empty")).toHaveTextContent(
      "No updates yetUpdates, failures and rollbacks from the last 30 days show here.",
    );
  });

  it("retries with update_apps and rolls back with roll_back, then shows the new history", async () => {
    const history = [failed(10), entry({ bundleId: "com.example.bar", name: "Bar", at: at(3, 14, 8) })];
    const bar = app("Bar", { version: "2.0" });
    const { shell } = await open_main((s) =>
      s.answer("list_history", history).answer("list_backups", [{ ...backup, bundleId: bar.bundleId }]).answer("roll_back", "1.0"),
    );
    run_check(shell, [update(foo, "2.1"), update(bar, "2.1")]);
    shell.emit("loam://navigate", "history");
    await flush();
    await click(screen.getByRole("button", { name: "Retry" }));
    await click(screen.getByRole("button", { name: "Roll back" }));
    expect(shell.args_of("update_apps")).toEqual([{ ids: [foo.path] }]);
    expect(shell.args_of("roll_back")).toEqual([{ path: bar.path }]);

    shell.answer("list_history", [entry({ outcome: "rolledBack", bundleId: bar.bundleId, name: "Bar", at: at(3, 14, 11), from: "2.0", to: "1.0" }), ...history]);
    shell.emit("loam://history-changed", null);
    await flush();
    expect(within(screen.getByRole("region", { name: "Today" })).getByText("Rolled back 2.0 → 1.0")).toBeInTheDocument();
  });
});
