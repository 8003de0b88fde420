import { screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { app, report, update } from "../testing/records";
import { click, flush, NOW, open_main, run_check, settings } from "./harness";

afterEach(() => {
  vi.useRealTimers();
});

const status = () => document.querySelector(".statusbar")?.textContent;
const checks = (shell: { commands(): string[] }) => shell.commands().filter((c) => c === "check_updates").length;

describe("the toolbar", () => {
  it("checks only while no check and no update run is going on", async () => {
    const { shell } = await open_main();
    const check = () => screen.getByRole("button", { name: /Check/ });
    shell.emit("loam://check-started", [app("Foo")]);
    expect(check()).toBeDisabled();
    expect(check()).toHaveTextContent("Checking…");
    shell.emit("loam://report", update(app("Foo")));
    shell.emit("loam://check-finished", NOW / 1000);
    shell.emit("loam://update-started", [app("Foo").path]);
    expect(check()).toBeEnabled();
    await click(check());
    expect(checks(shell)).toBe(1);
    shell.emit("loam://update-finished");
    await click(check());
    expect(checks(shell)).toBe(2);
  });

  it("marks Settings while a newer Loam is known", async () => {
    const newer = { current: "0.3.3", version: "0.4.0", notes: null, pageUrl: null, downloadUrl: null, sha256: null, canInstall: true };
    vi.spyOn(navigator, "platform", "get").mockReturnValue("MacIntel");
    const { shell } = await open_main((s) => s.answer("self_update_status", newer));
    const tool = screen.getByRole("button", { name: /Settings/ });
    expect(tool).toHaveAttribute("title", "Settings — Loam 0.4.0 is available");
    expect(screen.getByRole("img", { name: "Loam update available" })).toBeInTheDocument();
    shell.emit("loam://self-update", null);
    expect(tool).toHaveAttribute("title", "Settings (⌘,)");
    await click(tool);
    expect(tool).toHaveAttribute("aria-current", "page");
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Settings");
  });
});

describe("the header", () => {
  it.each([
    ["only held updates left", [update(app("Foo"), "2.0", { hold: { kind: "skipped", version: "2.0" } })], "All up to date"],
    ["nothing to update", [report(app("Foo"))], "All up to date"],
    ["updates to take", [update(app("Foo")), update(app("Bar"))], "Update all 2"],
    ["only updates that need the user", [update(app("Foo"), "2.0", { major: true })], "All up to date"],
  ])("%s", async (_name, reports, shown) => {
    const { shell } = await open_main();
    run_check(shell, reports);
    expect(document.querySelector(".header .btn")).toHaveTextContent(shown);
  });

  it("shows placeholder rows until the first list comes", async () => {
    const { shell } = await open_main();
    expect(document.querySelectorAll(".row.skeleton")).toHaveLength(9);
    run_check(shell, []);
    expect(document.querySelectorAll(".row.skeleton")).toHaveLength(0);
    expect(screen.getByText("Everything is up to date")).toBeInTheDocument();
  });
});

describe("the status line", () => {
  it("follows the clock every 30 seconds", async () => {
    const { shell } = await open_main((s) => s.answer("get_settings", settings({ checkEveryHours: 2, autoUpdate: false })));
    expect(status()).toBe("0 appsNot checked yet");
    run_check(shell, [report(app("Foo"))]);
    expect(status()).toBe("1 appsLast checked just nowNext check in 2h 0m");
    await flush(59 * 60_000);
    expect(status()).toBe("1 appsLast checked 59m agoNext check in 1h 1m");
    await flush(60_000);
    expect(status()).toBe("1 appsLast checked 1h agoNext check in 1h 0m");
    await flush(59 * 60_000 + 30_000);
    expect(status()).toBe("1 appsLast checked 2h agoNext check soon");
  });

  it("reads outside the shell", async () => {
    vi.useFakeTimers({ now: NOW });
    const { render } = await import("@testing-library/react");
    const { MainView } = await import("./MainWindow");
    render(<MainView />);
    await flush();
    expect(status()).toBe("0 appsOpen Loam as an app to checkAuto-install on");
    await click(screen.getByRole("button", { name: /Check/ }));
    expect(document.querySelector(".toast.t-error")?.textContent).toMatch(/^The native side is not running\./);
  });
});
