import { render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Backup, Phase, Report, Row } from "../bridge/records";
import { app, finding, phase, report, update } from "../testing/records";
import { DetailsPanel, type PanelHandlers } from "./DetailsPanel";
import { click, flush, open_main, run_check } from "./harness";

const NOW = Date.UTC(2026, 2, 14, 12, 0, 0);

function draw(row: Row, p?: Phase, backup?: Backup) {
  const handlers = Object.fromEntries(
    ["onClose", "onUpdate", "onIgnore", "onNeverUpdate", "onBeta", "onReveal", "onRevealPath", "onLink", "onRollBack", "onChoice", "onReport"].map(
      (k) => [k, vi.fn()],
    ),
  ) as unknown as PanelHandlers;
  render(<DetailsPanel row={row} phase={p} backup={backup} ignored={false} beta={false} settingsReady now={NOW} {...handlers} />);
  return screen.getByRole("complementary", { name: `${row.app.name} details` });
}
const with_report = (fields: Partial<Report>, a = app("Foo")) => ({ app: a, report: update(a, "2.0", fields) });
const text = (el: HTMLElement) => el.textContent ?? "";

describe("the details panel", () => {
  const gh = finding("github", "2.0", { isUpdate: true });
  it.each<[string, Row, Phase | undefined, (panel: HTMLElement) => void]>([
    ["one finding: no Sources", with_report({}), undefined, (p) => expect(within(p).queryByText("Sources")).toBeNull()],
    ["a finding and a source error", with_report({ errors: [{ source: "homebrew", message: "timeout" }] }), undefined, (p) => {
      const items = within(p).getAllByRole("listitem");
      expect(items.map(text)).toEqual(["Sparkle2.0", "Homebrewno answer"]);
      expect(items[1]).toHaveAttribute("title", "timeout");
    }],
    ["two findings", with_report({ findings: [gh, finding("homebrew", "1.0")] }), undefined, (p) =>
      expect(within(p).getAllByRole("listitem").map(text)).toEqual(["GitHub2.0", "Homebrew1.0"])],
    ["no Sparkle feed: no beta box; nothing found: no report", { app: app("Foo"), report: report(app("Foo"), { findings: [] }) }, undefined, (p) => {
      expect(within(p).queryByRole("checkbox")).toBeNull();
      expect(within(p).queryByText(/Report it/)).toBeNull();
    }],
    ["a vendor route", with_report({ install: { kind: "vendor", name: "MAU", path: "/x" } }), undefined, (p) => {
      const go = within(p).getByRole("button", { name: "Open MAU" });
      expect(go.querySelector(".kbd")).toBeNull();
    }],
    ["needs a newer macOS", with_report({ notice: { kind: "needsMacOs", version: "15" } }), undefined, (p) => {
      expect(within(p).getByRole("button", { name: /Update to 2.0/ })).toBeDisabled();
      expect(within(p).getByText("Needs macOS 15")).toHaveClass("notice");
    }],
    ["busy", with_report({}), phase.downloading(1, 4), (p) => {
      expect(within(p).getByRole("button", { name: "Downloading 25%" })).toBeDisabled();
    }],
    ["failed", with_report({}), phase.failed, (p) => expect(within(p).getByText("the download failed")).toHaveClass("danger")],
    ["updated: no update row", with_report({}), phase.done, (p) => {
      expect(within(p).queryByRole("button", { name: /Update to/ })).toBeNull();
      expect(within(p).queryByText("Installs via")).toBeNull();
    }],
    ["not checked yet", { app: app("Foo") }, undefined, (p) => {
      expect(within(p).getByText("Checking…")).toBeInTheDocument();
      expect(within(p).getByText("None published.")).toBeInTheDocument();
    }],
    ["a major update", with_report({ major: true }), undefined, (p) =>
      expect(within(p).getByText(/A new major version/)).toHaveClass("notice", "warn")],
    ["another copy", { app: app("Foo", { otherCopies: ["/Users/a/Applications/Foo.app"] }) }, undefined, (p) => {
      expect(within(p).getByText(/^Another copy of Foo is installed\. Loam shows and updates the one at \/Applications\/Foo\.app\.$/)).toBeInTheDocument();
      expect(within(p).getByRole("button", { name: "Show /Users/a/Applications/Foo.app in Finder" })).toBeInTheDocument();
    }],
    ["two other copies", { app: app("Foo", { otherCopies: ["/a/Foo.app", "/b/Foo.app"] }) }, undefined, (p) =>
      expect(within(p).getByText(/^2 other copies of Foo are installed\./)).toBeInTheDocument()],
    ["a build that differs", { app: app("Foo", { version: "1.0", build: "100" }) }, undefined, (p) =>
      expect(within(p).getByText("(100)", { exact: false })).toHaveClass("faint")],
  ])("%s", (_name, row, p, check) => {
    check(draw(row, p));
  });

  it.each([
    ["12.4", true, ["Skip version 2.0", "Remind me in 30 days", "Stay on version 12.x", "Never update Foo"]],
    ["beta", true, ["Skip version 2.0", "Remind me in 30 days", "Never update Foo"]],
    ["12.4", false, ["Skip version 2.0", "Remind me in 30 days", "Never update Foo"]],
  ])("update options for version %s, major %s", async (version, major, items) => {
    const panel = draw(with_report({ major }, app("Foo", { version })));
    within(panel).getByRole("button", { name: "More update options" }).click();
    const menu = await screen.findByRole("menu", { name: "Update options" });
    expect(within(menu).getAllByRole("menuitem").map(text)).toEqual(items);
  });
});

describe("rolling back", () => {
  afterEach(() => {
    vi.useRealTimers();
  });
  const foo = app("Foo", { version: "1.4" });
  const backup_of = (version: string, newest = true, folder = version): Backup => ({ bundleId: foo.bundleId, version, path: `/b/${folder}/Foo.app`, newest, made: 1 });

  it.each<[string, Backup | undefined, string[], string?]>([
    ["an older backup", backup_of("1.2"), ["Roll back to 1.2"]],
    ["a newer backup", backup_of("2.0"), ["Roll back to 2.0"]],
    ["a backup of the installed version", backup_of("1.4"), []],
    ["no backup", undefined, []],
    // "1.4 (45)" is kept under the folder "1.4 _45_"; the listing gives the version the copy holds.
    ["a backup of the installed version kept under a cleaned name", backup_of("1.4 (45)", true, "1.4 _45_"), [], "1.4 (45)"],
    ["an older version kept under a cleaned name", backup_of("1.3 (44)", true, "1.3 _44_"), ["Roll back to 1.3 (44)"], "1.4 (45)"],
    ["another version kept under the installed one's cleaned name", backup_of("1.4 [45]", true, "1.4 _45_"), ["Roll back to 1.4 [45]"], "1.4 (45)"],
  ])("the panel offers a roll-back only to another version: %s", (_name, backup, offered, installed = foo.version) => {
    const shown = { ...foo, version: installed };
    const panel = draw({ app: shown, report: update(shown, "2.0") }, undefined, backup);
    expect(within(panel).queryAllByRole("button", { name: /^Roll back/ }).map(text)).toEqual(offered);
  });

  // Updated from 1.4 to 2.0 in this session, then rolled back: the shell's re-check reports 1.4
  // again with 2.0 skipped, and the backup of 1.4 stays the newest.
  it("shows the restored version in the row and the panel, with no Updated to and no second roll-back", async () => {
    const skipped = update(foo, "2.0", { hold: { kind: "skipped", version: "2.0" } });
    const { shell } = await open_main((s) => {
      s.answer("list_backups", [backup_of("1.4")]).answer("roll_back", () => {
        s.emit("loam://report", skipped);
        return "1.4";
      });
    });
    run_check(shell, [update(foo, "2.0")]);
    shell.emit("loam://update-started", [foo.path]);
    shell.emit("loam://update", { id: foo.path, phase: "done", version: "2.0" });
    shell.emit("loam://update-finished");
    await click(screen.getByRole("option", { name: /Foo/ }));
    const row = () => screen.getByRole("option", { name: /Foo/ });
    const panel = () => screen.getByRole("complementary", { name: "Foo details" });
    expect(row()).toHaveTextContent("Updated to 2.0");
    await click(within(panel()).getByRole("button", { name: "Roll back to 1.4" }));
    await flush();
    expect(shell.args_of("roll_back")).toEqual([{ path: foo.path }]);
    expect(row()).not.toHaveTextContent("Updated to");
    expect(panel()).not.toHaveTextContent("Updated to");
    expect(within(panel()).getByText("Installed").nextElementSibling).toHaveTextContent(/^1\.4$/);
    expect(within(panel()).queryByRole("button", { name: /^Roll back/ })).toBeNull();
  });

  // Rolled back in another window: this one hears only the shell's re-check.
  it("shows a roll-back made in another window, with no Updated to", async () => {
    const { shell } = await open_main((s) => s.answer("list_backups", [backup_of("1.4")]));
    run_check(shell, [update(foo, "2.0")]);
    shell.emit("loam://update-started", [foo.path]);
    shell.emit("loam://update", { id: foo.path, phase: "done", version: "2.0" });
    shell.emit("loam://update-finished");
    const row = () => screen.getByRole("option", { name: /Foo/ });
    expect(row()).toHaveTextContent("Updated to 2.0");
    // A later report of the version updated to keeps it done.
    shell.emit("loam://report", update({ ...foo, version: "2.0" }, "2.0"));
    expect(row()).toHaveTextContent("Updated to 2.0");
    shell.emit("loam://report", update(foo, "2.0", { hold: { kind: "skipped", version: "2.0" } }));
    await flush();
    expect(row()).not.toHaveTextContent("Updated to");
    expect(row()).toHaveTextContent("2.0 skipped");
  });
});
