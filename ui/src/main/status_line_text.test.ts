process.env.TZ = "UTC";

import { describe, expect, it } from "vitest";
import { ago_text, next_check_text, status_parts, type StatusInput } from "./status_line_text";

const MIN = 60_000;
const HOUR = 60 * MIN;
const NOW = Date.UTC(2026, 2, 14, 12, 0, 0);

describe("ago_text", () => {
  it.each([
    [0, "just now"],
    [29_000, "just now"],
    [31_000, "1m ago"],
    [59 * MIN, "59m ago"],
    [59 * MIN + 40_000, "1h ago"],
    [90 * MIN, "2h ago"],
    [23 * HOUR + 29 * MIN, "23h ago"],
  ])("%i ms ago reads %s", (ago, text) => {
    expect(ago_text(NOW - ago, NOW)).toBe(text);
  });

  it("a day or more ago shows the date in the short form", () => {
    // The test run fixes the time zone and locale (UTC, en-US).
    expect(ago_text(NOW - 3 * 24 * HOUR, NOW)).toBe("3/11/26");
  });
});

describe("next_check_text", () => {
  it.each([
    [-5 * MIN, "soon"],
    [30_000, "soon"],
    [60_000, "soon"],
    [61_000, "in 1m"],
    [59 * MIN, "in 59m"],
    [60 * MIN, "in 1h 0m"],
    [90 * MIN, "in 1h 30m"],
    [23 * HOUR + 59 * MIN, "in 23h 59m"],
    [3 * 24 * HOUR, "in 3d"],
    [36 * HOUR, "in 2d"],
  ])("%i ms reads %s", (ms, text) => {
    expect(next_check_text(ms)).toBe(text);
  });
});

describe("status_parts", () => {
  const base: StatusInput = {
    checking: false,
    apps_count: 10,
    reports_count: 4,
    last_checked: undefined,
    now: NOW,
    check_every_hours: 6,
    auto_update: true,
    in_shell: true,
  };
  it.each<[string, Partial<StatusInput>, { status: string; next?: string; auto: boolean }]>([
    ["checking", { checking: true }, { status: "Checking 4 of 10", auto: true }],
    ["checking before the list", { checking: true, apps_count: undefined }, { status: "Checking 4 of …", auto: true }],
    ["never checked", {}, { status: "Not checked yet", auto: true }],
    ["outside the shell", { in_shell: false, auto_update: false }, { status: "Open Loam as an app to check", auto: false }],
    [
      "checked, next due",
      { last_checked: NOW - 90 * MIN },
      { status: "Last checked 2h ago", next: "Next check in 4h 30m", auto: true },
    ],
    [
      "scheduled checks off",
      { last_checked: NOW, check_every_hours: 0 },
      { status: "Last checked just now", auto: false },
    ],
    ["checked while checking again", { checking: true, last_checked: NOW }, { status: "Checking 4 of 10", auto: true }],
  ])("%s", (_name, input, want) => {
    expect(status_parts({ ...base, ...input })).toEqual(want);
  });
});
