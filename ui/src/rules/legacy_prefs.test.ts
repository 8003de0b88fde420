import { describe, expect, it, vi } from "vitest";
import { default_settings, type Settings } from "../bridge/records";
import { LEGACY_PREFS_KEY, merge_legacy_prefs, read_legacy_prefs } from "./legacy_prefs";

describe("read_legacy_prefs", () => {
  it.each<[string, string | null, { ignored: string[]; beta: string[] }]>([
    ["no key", null, { ignored: [], beta: [] }],
    ["empty text", "", { ignored: [], beta: [] }],
    ["not JSON", "{ignored:", { ignored: [], beta: [] }],
    ["an array", '["a"]', { ignored: [], beta: [] }],
    ["null", "null", { ignored: [], beta: [] }],
    ["both lists", '{"ignored":["a","b"],"beta":["c"]}', { ignored: ["a", "b"], beta: ["c"] }],
    ["ignored as a string", '{"ignored":"a","beta":["c"]}', { ignored: [], beta: ["c"] }],
    ["mixed values", '{"ignored":["a",1,null,"b",{}]}', { ignored: ["a", "b"], beta: [] }],
  ])("%s", (_, stored, prefs) => {
    if (stored !== null) localStorage.setItem(LEGACY_PREFS_KEY, stored);
    expect(read_legacy_prefs()).toEqual(prefs);
  });

  it("reads nothing when storage cannot be read", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(read_legacy_prefs()).toEqual({ ignored: [], beta: [] });
  });
});

describe("merge_legacy_prefs", () => {
  const settings: Settings = { ...default_settings, ignored: ["a", "b"], beta: ["x"] };
  it.each<[string, { ignored: string[]; beta: string[] }, Pick<Settings, "ignored" | "beta"> | null]>([
    ["nothing stored", { ignored: [], beta: [] }, null],
    ["only values already there", { ignored: ["b", "a"], beta: ["x", "x"] }, null],
    ["one new value, last", { ignored: ["a", "c"], beta: [] }, { ignored: ["a", "b", "c"], beta: ["x"] }],
    ["repeats kept once", { ignored: ["d", "d"], beta: ["y", "x", "y"] }, { ignored: ["a", "b", "d"], beta: ["x", "y"] }],
  ])("%s", (_, prefs, lists) => {
    const merged = merge_legacy_prefs(settings, prefs);
    expect(merged).toEqual(lists && { ...settings, ...lists });
  });
});
