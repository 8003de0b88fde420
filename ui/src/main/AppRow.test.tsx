import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { Phase, Row } from "../bridge/records";
import { app, phase, report, update } from "../testing/records";
import { AppRow } from "./AppRow";

function draw(row: Row, p?: Phase, host = "arm64") {
  render(
    <ul>
      <AppRow row={row} phase={p} selected={false} open={false} onSelect={() => {}} onOpen={() => {}} host={host} now={0} />
    </ul>,
  );
  return screen.getByRole("option");
}
const foo = app("Foo", { version: "1.4" });

describe("a row", () => {
  it.each<[string, Row, Phase | undefined, string, string[]]>([
    ["an update", { app: foo, report: update(foo, "2.0") }, undefined, "FooSparkle1.4→2.0", ["row"]],
    ["a phase", { app: foo, report: update(foo, "2.0") }, phase.installing, "FooSparkleInstalling", ["row"]],
    ["up to date", { app: foo, report: report(foo) }, undefined, "Foo1.4", ["row"]],
    ["no report yet", { app: foo }, undefined, "Foo1.4", ["row"]],
    ["unsupported", { app: foo, report: report(foo, { status: "unsupported" }) }, undefined, "FooNo update source found", ["row"]],
    ["held", { app: foo, report: update(foo, "2.0", { hold: { kind: "pinned", major: 1 } }) }, undefined,
      "FooSparkleStaying on 1.x1.4→2.0", ["row", "held-row"]],
  ])("%s", (_name, row, p, text, classes) => {
    const el = draw(row, p);
    expect(el).toHaveAccessibleName(text);
    expect([...el.classList]).toEqual(classes);
  });

  it("draws a finished phase in its colour", () => {
    expect(draw({ app: foo, report: update(foo) }, phase.failed).querySelector(".phase")).toHaveClass("p-failed");
  });
});
