import { describe, expect, it } from "vitest";
import { version_folder_name } from "./version_folder";

describe("a version's backup folder name", () => {
  it.each([
    ["1.2 (45)", "1.2 _45_"],
    ["2.0", "2.0"],
    ["Foo%20Bar-1.2+3", "Foo Bar-1.2+3"],
    ["..hidden", "hidden"],
    ["../../etc/passwd", "_.._etc_passwd"],
    ["%2e%2e", "_2e_2e"],
    ["  %20lead%20 ", "lead"],
    [". 1.0", " 1.0"],
    ["caf\u00e9+v\u0663", "caf\u00e9+v\u0663"],
    ["a\tb", "a_b"],
    ["a\u00a0b", "a_b"],
    ["1.0 \u{1F600}", "1.0 _"],
    ["", ""],
    ["...", ""],
  ])("%j is kept under %j", (version, folder) => {
    expect(version_folder_name(version)).toBe(folder);
  });
});
