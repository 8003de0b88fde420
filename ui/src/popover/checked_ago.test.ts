import { describe, expect, it } from "vitest";
import { checked_ago } from "./checked_ago";

const NOW = Date.UTC(2026, 11, 16, 12, 0, 0);
const ago = (seconds: number) => NOW / 1000 - seconds;

describe("checked_ago", () => {
  it.each([
    [null, "Not checked yet"],
    [0, "Not checked yet"],
    [ago(29), "Checked just now"],
    [ago(-600), "Checked just now"],
    [ago(30), "Checked 1m ago"],
    [ago(59 * 60 + 29), "Checked 59m ago"],
    [ago(59 * 60 + 30), "Checked 1h ago"],
    [ago(90 * 60), "Checked 2h ago"],
    [ago(23 * 3600 + 29 * 60), "Checked 23h ago"],
    [ago(23 * 3600 + 30 * 60), `Checked ${new Date(ago(23 * 3600 + 30 * 60) * 1000).toLocaleDateString("en-GB")}`],
  ])("%s", (last, text) => {
    expect(checked_ago(last, NOW, "en-GB")).toBe(text);
  });
});
