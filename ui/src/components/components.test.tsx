import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { Phase, Report, Row, Status } from "../bridge/records";
import { phase, report, row, update } from "../testing/records";
import { Glyph, UpdateIcon } from "./Glyph";
import { KeyCaps } from "./KeyCaps";
import { RING_LENGTH, StatusIcon } from "./StatusIcon";
import { status_reason } from "./status_reason";
import { Wordmark } from "./Wordmark";

const drawn = (status?: Status, p?: Phase) => render(<StatusIcon status={status} phase={p} />).container.firstElementChild!;

describe("StatusIcon", () => {
  it.each<[string, Status | undefined, Phase | undefined, string]>([
    ["done", "updateAvailable", phase.done, "i s-done"],
    ["failed", "updateAvailable", phase.failed, "i s-failed"],
    ["handed off", "updateAvailable", phase.handoff, "i s-handoff"],
    ["busy", "upToDate", phase.installing, "i s-busy"],
    ["update available", "updateAvailable", undefined, "i s-update"],
    ["up to date", "upToDate", undefined, "i s-current"],
    ["failed check", "failed", undefined, "i s-other"],
    ["unsupported", "unsupported", undefined, "i s-other"],
    ["no report yet", undefined, undefined, "i skeleton-dot"],
  ])("%s → %s", (_, status, p, classes) => {
    expect(drawn(status, p).getAttribute("class")).toBe(classes);
  });

  const C = RING_LENGTH;
  it.each<[string, Phase, number, boolean]>([
    ["nothing received of a known total: a dot", phase.downloading(0, 1000), 1, false],
    ["a quarter", phase.downloading(250, 1000), C / 4, false],
    ["verifying: full and still", phase.verifying, C, false],
    ["no known total: turning", phase.downloading(500, null), 0.3 * C, true],
    ["a total of 0: turning", phase.downloading(500, 0), 0.3 * C, true],
    ["queued", phase.queued, 0.3 * C, true],
    ["waiting", phase.waiting, 0.3 * C, true],
    ["installing", phase.installing, 0.3 * C, true],
  ])("ring: %s", (_, p, length, turning) => {
    const ring = drawn("updateAvailable", p);
    expect(ring).toHaveAttribute("aria-hidden", "true");
    expect(ring.querySelector(".ring-track")).toHaveAttribute("r", "5.5");
    const arc = ring.querySelector(".ring-arc")!;
    const [dash, gap] = arc.getAttribute("stroke-dasharray")!.split(" ").map(Number);
    expect(dash).toBeCloseTo(length, 6);
    expect(gap).toBeCloseTo(2 * Math.PI * 5.5, 6);
    expect(arc.classList.contains("spin")).toBe(turning);
    expect(arc.parentElement).toHaveAttribute("transform", "rotate(-90 8 8)");
  });
});

describe("status_reason", () => {
  const errors: Report["errors"] = [
    { source: "appStore", message: "timeout" },
    { source: "github", message: "404" },
  ];
  it.each<[string, Row, string]>([
    ["no report", row("A"), "Checking…"],
    ["Setapp, even when failed", row("A", (a) => report(a, { status: "failed", notice: { kind: "setapp" }, errors })), "Managed by Setapp"],
    ["failed with errors: the first source", row("A", (a) => report(a, { status: "failed", errors })), "App Store didn't answer"],
    ["failed without errors", row("A", (a) => report(a, { status: "failed" })), "Check failed"],
    ["unsupported", row("A", (a) => report(a, { status: "unsupported" })), "No update source found"],
    ["an update", row("A", (a) => update(a)), "No update source found"],
  ])("%s → %s", (_, r, text) => {
    expect(status_reason(r)).toBe(text);
  });
});

describe("small drawings", () => {
  it("draws glyphs as hidden 16-pixel line drawings with the caller's classes", () => {
    const { container } = render(
      <>
        <Glyph>
          <path d="M0 0" />
        </Glyph>
        <UpdateIcon className="i tool-icon" />
      </>,
    );
    const [plain, tool] = container.querySelectorAll("svg");
    expect(plain).toHaveAttribute("class", "i");
    expect(tool).toHaveAttribute("class", "i tool-icon");
    for (const attr of [["viewBox", "0 0 16 16"], ["fill", "none"], ["stroke-width", "1.5"], ["aria-hidden", "true"]]) {
      expect(tool).toHaveAttribute(attr[0], attr[1]);
    }
  });

  it("draws key caps in order, hidden from assistive technology", () => {
    const { container } = render(<KeyCaps keys={["⌘", "U"]} />);
    const group = container.querySelector(".kbd-group")!;
    expect(group).toHaveAttribute("aria-hidden", "true");
    expect([...group.querySelectorAll("kbd.kbd")].map((k) => k.textContent)).toEqual(["⌘", "U"]);
  });

  it.each([
    [undefined, 14, "wordmark"],
    [12, 12, "pop-title"],
  ])("draws the wordmark at height %s", (height, drawnHeight, className) => {
    render(<Wordmark height={height} className={height ? className : undefined} />);
    const mark = screen.getByRole("img", { name: "Loam" });
    expect(mark).toHaveAttribute("class", className);
    expect(mark).toHaveAttribute("height", String(drawnHeight));
    expect(Number(mark.getAttribute("width"))).toBeCloseTo((drawnHeight * 381.085) / 61.974, 6);
    expect(mark.querySelector("path")).toHaveAttribute("fill-rule", "evenodd");
  });
});
