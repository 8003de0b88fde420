import { describe, expect, it } from "vitest";
import type { Hold, Install, Notice, Phase, Report } from "../bridge/records";
import { app, phase, report, row, update } from "../testing/records";
import { hold_text, install_text, installed_major, notice_text, phase_text, row_badge, status_text } from "./wording";

const NOW = Date.UTC(2026, 2, 14, 12, 0, 0);
const HOUR = 3_600;

describe("phase_text", () => {
  it.each<[Phase, string]>([
    [phase.queued, "Queued"],
    [phase.downloading(999, 1000), "Downloading 99%"],
    [phase.downloading(0, 1000), "Downloading 0%"],
    [phase.downloading(5_000_000, null), "Downloading 4.8 MB"],
    [phase.downloading(20_000_000, 0), "Downloading 19 MB"],
    [phase.downloading(0, null), "Downloading"],
    [phase.verifying, "Verifying signature"],
    [phase.waiting, "Quit Foo to go on"],
    [phase.installing, "Installing"],
    [phase.done, "Updated to 2.0"],
    [phase.handoff, "Opened the App Store"],
    [phase.failed, "the download failed"],
  ])("%j reads %s", (p, text) => {
    expect(phase_text(p)).toBe(text);
  });
});

describe("hold_text", () => {
  it.each<[Hold, string]>([
    [{ kind: "skipped", version: "3.1" }, "3.1 skipped"],
    [{ kind: "snoozed", until: NOW / 1000 + 2 * HOUR }, "Reminding you in 1 day"],
    [{ kind: "snoozed", until: NOW / 1000 - 2 * HOUR }, "Reminding you in 1 day"],
    [{ kind: "snoozed", until: NOW / 1000 + 24 * HOUR + 1 }, "Reminding you in 2 days"],
    [{ kind: "snoozed", until: NOW / 1000 + 30 * 24 * HOUR }, "Reminding you in 30 days"],
    [{ kind: "pinned", major: 4 }, "Staying on 4.x"],
  ])("%j reads %s", (hold, text) => {
    expect(hold_text(hold, NOW)).toBe(text);
  });
});

describe("notice_text and install_text", () => {
  it.each<[Notice, string]>([
    [{ kind: "needsMacOs", version: "14.0" }, "Needs macOS 14.0"],
    [{ kind: "vendor", name: "Microsoft AutoUpdate" }, "Updates through Microsoft AutoUpdate"],
    [{ kind: "setapp" }, "Managed by Setapp"],
  ])("notice %j reads %s", (notice, text) => {
    expect(notice_text(notice)).toBe(text);
  });

  it.each<[Install, string]>([
    [{ kind: "homebrew", cask: "foo" }, "Homebrew (foo)"],
    [{ kind: "download", url: "https://x" }, "Download and replace"],
    [{ kind: "appStore", url: "macappstore://x" }, "App Store"],
    [{ kind: "openApp" }, "The app's own updater"],
    [{ kind: "website", url: "https://x" }, "Developer's website"],
    [{ kind: "vendor", name: "Adobe Creative Cloud", path: "/x" }, "Adobe Creative Cloud"],
    [{ kind: "none" }, "—"],
  ])("install %j reads %s", (install, text) => {
    expect(install_text(install)).toBe(text);
  });
});

describe("status_text", () => {
  it.each<[string, ReturnType<typeof row>, Phase | undefined, string]>([
    ["a phase wins", row("Foo", (a) => update(a)), phase.failed, "the download failed"],
    ["an update", row("Foo", (a) => update(a)), undefined, "Update available"],
    ["a held update", row("Foo", (a) => update(a, "2.0", { hold: { kind: "pinned", major: 1 } })), undefined, "Update available"],
    ["up to date", row("Foo", (a) => report(a)), undefined, "Up to date"],
    ["no report yet", row("Foo"), undefined, "Checking…"],
    ["failed", row("Foo", (a) => report(a, { status: "failed" })), undefined, "Check failed"],
  ])("%s", (_name, r, p, text) => {
    expect(status_text(r, p)).toBe(text);
  });
});

describe("row_badge", () => {
  const intel = app("Old", { archs: ["x86_64"] });
  const with_report = (fields: Partial<Report>, a = app("Foo")) => ({ app: a, report: update(a, "2.0", fields) });
  it.each<[string, ReturnType<typeof with_report>, string, boolean, ReturnType<typeof row_badge>]>([
    ["a hold before the major badge", with_report({ major: true, hold: { kind: "skipped", version: "2.0" } }), "arm64", true,
      { text: "2.0 skipped", tone: "" }],
    ["a vendor notice", with_report({ notice: { kind: "vendor", name: "MAU" } }), "arm64", true,
      { text: "Updates through MAU", tone: "info" }],
    ["a macOS notice", with_report({ notice: { kind: "needsMacOs", version: "15" } }), "arm64", true,
      { text: "Needs macOS 15", tone: "" }],
    ["a major update", with_report({ major: true }), "arm64", true,
      { text: "Major version · may need a new licence", tone: "warn" }],
    ["a major update without asking", with_report({ major: true }), "arm64", false, undefined],
    ["Intel only on Apple silicon", with_report({}, intel), "arm64", true,
      { text: "Intel only · runs through Rosetta", tone: "" }],
    ["Intel only on an Intel Mac", with_report({}, intel), "x86_64", true, undefined],
    ["a Setapp notice", with_report({ notice: { kind: "setapp" } }), "x86_64", true, undefined],
  ])("%s", (_name, r, host, ask, badge) => {
    expect(row_badge(r, host, ask, NOW)).toEqual(badge);
  });
});

describe("installed_major", () => {
  it.each([
    ["12.4.1", "12"],
    ["v3 beta", "3"],
    ["beta", undefined],
  ])("%s gives %s", (version, major) => {
    expect(installed_major(version)).toBe(major);
  });
});
