import { describe, expect, it } from "vitest";
import type { Report, Row } from "../bridge/records";
import { app, finding, report, SHELL_EMPTY_REPORT_JSON, SHELL_FULL_REPORT_JSON } from "../testing/records";
import { report_payload, report_text, source_name } from "./report";

const shell_full = JSON.parse(SHELL_FULL_REPORT_JSON) as Report;
const shell_empty = JSON.parse(SHELL_EMPTY_REPORT_JSON) as Report;

describe("source_name", () => {
  it.each([
    ["sparkle", "Sparkle"],
    ["electron", "Electron"],
    ["appStore", "App Store"],
    ["github", "GitHub"],
    ["homebrew", "Homebrew"],
  ] as const)("%s → %s", (source, name) => expect(source_name(source)).toBe(name));
});

const built = app("Bar", { version: "3.1", build: "310" });
const same_build = app("Baz", { version: "5", build: "5" });
const empty_build = app("Qux", { version: "7", build: "" });
const empty_build_finding = finding("github", "8", { build: "" });

describe("report_text", () => {
  it.each<[string, Row, string | null, string]>([
    [
      "the shell's full report",
      { app: shell_full.app, report: shell_full },
      "0.3.3",
      [
        "Loam 0.3.3: wrong version report",
        "App: Foo (com.example.foo)",
        "Installed: 1.0",
        "Sparkle: 2.0 — called an update",
        "Homebrew: 2.0",
        "GitHub: no answer (https://api.github.com/x: 404)",
      ].join("\n"),
    ],
    [
      "no report yet, Loam's version unknown, a distinct build",
      { app: built },
      null,
      "Loam ?: wrong version report\nApp: Bar (com.example.bar)\nInstalled: 3.1 (build 310)",
    ],
    [
      "a build equal to the version: left out for the app, kept for a finding",
      {
        app: same_build,
        report: report(same_build, { findings: [finding("github", "6", { build: "6" })] }),
      },
      "0.3.3",
      "Loam 0.3.3: wrong version report\nApp: Baz (com.example.baz)\nInstalled: 5\nGitHub: 6 (build 6)",
    ],
    [
      "an empty build text names no build, for the app or a finding",
      { app: empty_build, report: report(empty_build, { findings: [empty_build_finding] }) },
      "0.3.3",
      "Loam 0.3.3: wrong version report\nApp: Qux (com.example.qux)\nInstalled: 7\nGitHub: 8",
    ],
  ])("%s", (_, row, version, text) => {
    expect(report_text(row, version)).toBe(text);
  });
});

describe("report_payload", () => {
  const findings = [
    finding("homebrew", "4", { downloadUrl: "https://dl.test/4" }),
    finding("electron", "5", { build: "5b", isUpdate: true, releaseNotesUrl: "https://notes.test/5" }),
  ];
  it.each<[string, Row, Record<string, string>]>([
    [
      "the shell's full report: its best finding",
      { app: shell_full.app, report: shell_full },
      {
        app: "Foo",
        bundleId: "com.example.foo",
        installed: "1.0",
        found: "2.0",
        source: "sparkle",
        url: "https://example.com",
        note: "Sparkle: 2.0 — called an update · Homebrew: 2.0 · GitHub: no answer (https://api.github.com/x: 404)",
      },
    ],
    [
      "no best: the first finding called an update",
      { app: built, report: report(built, { findings }) },
      {
        app: "Bar",
        bundleId: "com.example.bar",
        installed: "3.1 (build 310)",
        found: "5 (build 5b)",
        source: "electron",
        url: "https://notes.test/5",
        note: "Homebrew: 4 · Electron: 5 (build 5b) — called an update",
      },
    ],
    [
      "no best and none called an update: the first finding",
      { app: built, report: report(built, { findings: [findings[0]] }) },
      {
        app: "Bar",
        bundleId: "com.example.bar",
        installed: "3.1 (build 310)",
        found: "4",
        source: "homebrew",
        url: "https://dl.test/4",
        note: "Homebrew: 4",
      },
    ],
    [
      "the shell's empty report",
      { app: shell_empty.app, report: shell_empty },
      { app: "Foo", bundleId: "com.example.foo", installed: "1.0", found: "", source: "", url: "", note: "" },
    ],
    [
      "an empty build text names no build",
      { app: empty_build, report: report(empty_build, { findings: [empty_build_finding] }) },
      {
        app: "Qux",
        bundleId: "com.example.qux",
        installed: "7",
        found: "8",
        source: "github",
        url: "",
        note: "GitHub: 8",
      },
    ],
    [
      "no report yet",
      { app: same_build },
      { app: "Baz", bundleId: "com.example.baz", installed: "5", found: "", source: "", url: "", note: "" },
    ],
  ])("%s", (_, row, payload) => {
    expect(report_payload(row)).toEqual(payload);
  });
});
