import { describe, expect, it } from "vitest";
import type { FinalPhase } from "./state";
import { run_summary } from "./summary";

describe("run_summary", () => {
  it.each<[string, string[], Record<string, FinalPhase>, ReturnType<typeof run_summary>]>([
    [
      "every kind of ending",
      ["a", "b", "c", "d"],
      { a: "done", b: "handoff", c: "failed", d: "done" },
      { text: "2 updated · 1 to finish elsewhere · 1 failed", tone: "error" },
    ],
    ["all done", ["a", "b", "c"], { a: "done", b: "done", c: "done" }, { text: "3 updated", tone: "ok" }],
    ["hand-offs only", ["a"], { a: "handoff" }, { text: "1 to finish elsewhere", tone: "ok" }],
    ["no job reached an end", ["a", "b"], {}, undefined],
    ["endings of other runs do not count", ["a"], { a: "done", z: "failed" }, { text: "1 updated", tone: "ok" }],
  ])("%s", (_name, ids, finals, want) => {
    expect(run_summary(ids, finals)).toEqual(want);
  });
});
