import { describe, expect, it } from "vitest";
import type { Phase, Phases, Report, Row } from "../bridge/records";
import { phase, report, row, SHELL_FULL_REPORT_JSON, update } from "../testing/records";
import {
  bucket_of,
  buckets,
  is_busy,
  mass_failure,
  needs_you,
  progress_fraction,
  source_counts,
  source_matches,
  toggle_member,
  update_all_set,
  update_groups,
} from "./rows";

const shell_report = JSON.parse(SHELL_FULL_REPORT_JSON) as Report;
const shell_row: Row = { app: shell_report.app, report: shell_report };
const with_report = (name: string, fields: Partial<Report>) => row(name, (a) => update(a, "2.0", fields));

describe("bucket_of", () => {
  it.each<[string, Row, string]>([
    ["an update", row("A", (a) => update(a)), "updates"],
    ["an ignored update", { ...row("A", (a) => update(a)), app: { ...row("A").app, bundleId: "ignored.one" } }, "ignored"],
    ["a Setapp notice on an update", with_report("A", { notice: { kind: "setapp" } }), "other"],
    ["a Setapp notice on a failed check", row("A", (a) => report(a, { status: "failed", notice: { kind: "setapp" } })), "other"],
    ["up to date", row("A", (a) => report(a)), "current"],
    ["no report yet", row("A"), "other"],
    ["failed", row("A", (a) => report(a, { status: "failed" })), "other"],
    ["unsupported", row("A", (a) => report(a, { status: "unsupported" })), "other"],
    ["the shell's held, noticed update", shell_row, "updates"],
  ])("%s → %s", (_, r, bucket) => {
    expect(bucket_of(r, ["ignored.one"])).toBe(bucket);
  });

  it("keeps the rows' order inside each bucket", () => {
    const rows = [row("A", (a) => update(a)), row("B"), row("C", (a) => update(a)), row("D", (a) => report(a))];
    const out = buckets(rows, []);
    expect(Object.fromEntries(Object.entries(out).map(([k, v]) => [k, v.map((r) => r.app.name)]))).toEqual({
      updates: ["A", "C"],
      current: ["D"],
      other: ["B"],
      ignored: [],
    });
  });
});

describe("source filter", () => {
  const rows = [
    row("Brew", (a) => update(a, "2", { best: { ...update(a).best!, source: "homebrew" } })),
    row("Sparkle", (a) => update(a)),
    row("Pending"),
    row("NoBest", (a) => report(a, { status: "unsupported" })),
  ];

  it("counts by the best finding's source; rows without one only under all", () => {
    expect(source_counts(rows)).toEqual({ all: 4, homebrew: 1, sparkle: 1, appStore: 0, electron: 0, github: 0 });
  });

  it.each([
    ["all", ["Brew", "Sparkle", "Pending", "NoBest"]],
    ["homebrew", ["Brew"]],
    ["github", []],
  ] as const)("%s keeps %j", (filter, names) => {
    expect(rows.filter((r) => source_matches(r, filter)).map((r) => r.app.name)).toEqual(names);
  });
});

describe("needs_you", () => {
  it.each<[string, Report | undefined, boolean, boolean]>([
    ["no report", undefined, true, false],
    ["plain update", update(row("A").app), true, false],
    ["major update, asking", update(row("A").app, "2", { major: true }), true, true],
    ["major update, not asking", update(row("A").app, "2", { major: true }), false, false],
    ["needs a newer macOS", update(row("A").app, "2", { notice: { kind: "needsMacOs", version: "14.0" } }), false, true],
    ["vendor notice", update(row("A").app, "2", { notice: { kind: "vendor", name: "V" } }), false, true],
    ["held with a notice (the shell's report)", shell_report, true, false],
    ["notice but up to date", report(row("A").app, { notice: { kind: "vendor", name: "V" } }), true, false],
  ])("%s → %s", (_, r, askMajor, want) => {
    expect(needs_you(r, askMajor)).toBe(want);
  });

  it("asks about major updates when askMajor is not given", () => {
    expect(needs_you(update(row("A").app, "2", { major: true }))).toBe(true);
  });
});

describe("update_groups", () => {
  const A = row("A").app.path;
  it.each<[string, Row, Phases, boolean, string]>([
    ["done wins over a hold", with_report("A", { hold: { kind: "skipped", version: "2.0" } }), { [A]: phase.done }, true, "updated"],
    ["held with a notice", shell_row, {}, true, "held"],
    ["a notice", with_report("A", { notice: { kind: "needsMacOs", version: "14" } }), {}, true, "needsYou"],
    ["major while asking", with_report("A", { major: true }), {}, true, "needsYou"],
    ["major, not asking, download", with_report("A", { major: true }), {}, false, "oneClick"],
    ["homebrew", with_report("A", { install: { kind: "homebrew", cask: "a" } }), {}, true, "oneClick"],
    ["major, not asking, App Store", with_report("A", { major: true, install: { kind: "appStore", url: "x" } }), {}, false, "appStore"],
    ["the app's own updater", with_report("A", { install: { kind: "openApp" } }), {}, true, "manual"],
    ["a web page", with_report("A", { install: { kind: "website", url: "x" } }), {}, true, "manual"],
    ["a vendor updater", with_report("A", { install: { kind: "vendor", name: "V", path: "/V.app" } }), {}, true, "manual"],
    ["no route", with_report("A", { install: { kind: "none" } }), {}, true, "manual"],
    ["failed earlier", with_report("A", {}), { [A]: phase.failed }, true, "oneClick"],
  ])("%s → %s", (_, r, phases, askMajor, key) => {
    expect(update_groups([r], phases, askMajor).map((g) => g.key)).toEqual([key]);
  });

  it("lists only filled groups, in display order, rows in their order", () => {
    const rows = [
      with_report("Held", { hold: { kind: "snoozed", until: 1 } }),
      with_report("Web", { install: { kind: "website", url: "x" } }),
      with_report("Dl1", {}),
      with_report("Store", { install: { kind: "appStore", url: "x" } }),
      with_report("Dl2", {}),
    ];
    const groups = update_groups(rows, {});
    expect(groups.map((g) => [g.key, g.rows.map((r) => r.app.name)])).toEqual([
      ["oneClick", ["Dl1", "Dl2"]],
      ["appStore", ["Store"]],
      ["manual", ["Web"]],
      ["held", ["Held"]],
    ]);
    expect(update_groups([], {})).toEqual([]);
  });
});

describe("phases", () => {
  it.each<[Phase | undefined, boolean, number | null]>([
    [undefined, false, null],
    [phase.queued, true, null],
    [phase.downloading(0, 1000), true, 0],
    [phase.downloading(250, 1000), true, 0.25],
    [phase.downloading(250, 0), true, null],
    [phase.downloading(250, null), true, null],
    [phase.verifying, true, 1],
    [phase.waiting, true, null],
    [phase.installing, true, null],
    [phase.done, false, null],
    [phase.handoff, false, null],
    [phase.failed, false, null],
  ])("%j: busy %s, progress %s", (p, busy, fraction) => {
    expect(is_busy(p)).toBe(busy);
    expect(progress_fraction(p)).toBe(fraction);
  });
});

describe("update_all_set", () => {
  const A = row("A").app.path;
  it.each<[string, Row, Phases, boolean, boolean]>([
    ["a download", with_report("A", {}), {}, true, true],
    ["an App Store hand-off", with_report("A", { install: { kind: "appStore", url: "x" } }), {}, true, true],
    ["the app's own updater", with_report("A", { install: { kind: "openApp" } }), {}, true, true],
    ["held", with_report("A", { hold: { kind: "pinned", major: 1 } }), {}, true, false],
    ["the shell's held, noticed report", shell_row, {}, false, false],
    ["noticed", with_report("A", { notice: { kind: "vendor", name: "V" } }), {}, false, false],
    ["major while asking", with_report("A", { major: true }), {}, true, false],
    ["major, not asking", with_report("A", { major: true }), {}, false, true],
    ["already done", with_report("A", {}), { [A]: phase.done }, true, false],
    ["downloading", with_report("A", {}), { [A]: phase.downloading(1, 2) }, true, false],
    ["queued", with_report("A", {}), { [A]: phase.queued }, true, false],
    ["failed before", with_report("A", {}), { [A]: phase.failed }, true, true],
    ["handed off before", with_report("A", {}), { [A]: phase.handoff }, true, true],
    ["up to date", row("A", (a) => report(a)), {}, true, false],
  ])("%s → %s", (_, r, phases, askMajor, taken) => {
    expect(update_all_set([r], phases, askMajor)).toEqual(taken ? [r] : []);
  });
});

describe("mass_failure", () => {
  const failed = (n: string) => row(n, (a) => report(a, { status: "failed" }));
  const fine = (n: string) => row(n, (a) => report(a));
  it.each<[string, Row[], { failed: number; checked: number } | null]>([
    ["2 of 4 failed", [failed("A"), failed("B"), fine("C"), fine("D")], { failed: 2, checked: 4 }],
    ["2 of 5 failed", [failed("A"), failed("B"), fine("C"), fine("D"), fine("E")], null],
    ["rows still checking do not count", [failed("A"), fine("B"), row("C"), row("D")], { failed: 1, checked: 2 }],
    ["no reports", [row("A"), row("B")], null],
    ["none failed", [fine("A")], null],
  ])("%s", (_, rows, want) => {
    expect(mass_failure(rows)).toEqual(want);
  });
});

describe("toggle_member", () => {
  it.each([
    [["a", "b"], "c", ["a", "b", "c"]],
    [["a", "b", "a"], "a", ["b"]],
    [[], "a", ["a"]],
  ])("%j toggling %s → %j", (list, value, want) => {
    const copy = [...list];
    expect(toggle_member(list, value)).toEqual(want);
    expect(list).toEqual(copy);
  });
});
