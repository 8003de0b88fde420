import { describe, expect, it, vi } from "vitest";
import { default_settings, type Settings } from "../bridge/records";
import {
  LEGACY_PREFS_KEY,
  merge_and_store_legacy,
  merge_legacy_prefs,
  read_legacy_prefs,
} from "./legacy_prefs";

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

describe("merge_and_store_legacy", () => {
  const loaded: Settings = { ...default_settings, ignored: ["a"] };
  const stored: Settings = { ...default_settings, ignored: ["a", "b"], checkEveryHours: 12 };

  it.each<[string, string | null, boolean, Settings | "rejects", string[][], string | null]>([
    ["merged, stored, then removed", '{"ignored":["b"]}', true, stored, [["a", "b"]], null],
    ["nothing to merge: removed without storing", '{"ignored":["a"]}', true, loaded, [], null],
    ["storing failed: the key stays", '{"ignored":["b"]}', false, "rejects", [["a", "b"]], '{"ignored":["b"]}'],
  ])("%s", async (_, key, store_ok, result, sent, left) => {
    if (key !== null) localStorage.setItem(LEGACY_PREFS_KEY, key);
    const store = vi.fn((_: Settings) => (store_ok ? Promise.resolve(stored) : Promise.reject("disk full")));
    const outcome = merge_and_store_legacy(loaded, store);
    if (result === "rejects") await expect(outcome).rejects.toBe("disk full");
    else await expect(outcome).resolves.toEqual(result);
    expect(store.mock.calls.map(([s]) => s.ignored)).toEqual(sent);
    expect(localStorage.getItem(LEGACY_PREFS_KEY)).toBe(left);
  });
});
