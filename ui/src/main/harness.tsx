// Drives the main window in tests: a fake shell that answers the start-up commands, a fixed clock.
import { act, fireEvent, render } from "@testing-library/react";
import { vi } from "vitest";
import { default_settings, type Report, type Settings } from "../bridge/records";
import { install_fake_bridge, type FakeBridge } from "../testing/fake_bridge";
import { MainView } from "./MainWindow";

// The main window tests draw the whole window; a loaded machine needs more than the default time.
vi.setConfig({ testTimeout: 30_000 });

// React's act() is used directly by the fake bridge's events.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** 2026-03-14 12:00 UTC, the tests' "now". */
export const NOW = Date.UTC(2026, 2, 14, 12, 0, 0);

/** Lets answered commands and their follow-ups run. */
export async function flush(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

export function settings(fields: Partial<Settings> = {}): Settings {
  return { ...default_settings, ...fields };
}

/** Opens the main window against a fake shell; `setup` may change answers before it draws. */
export async function open_main(setup?: (shell: FakeBridge) => void) {
  vi.useFakeTimers({ now: NOW });
  const shell = install_fake_bridge("main");
  shell
    .answer("get_settings", default_settings)
    .answer("set_settings", (a: Record<string, unknown>) => a.settings)
    .answer("list_backups", [])
    .answer("list_history", [])
    .answer("host_arch", "x86_64")
    .answer("app_version", "0.3.3")
    .answer("self_update_status", null)
    .answer("check_updates", 0)
    .answer("update_apps", null);
  setup?.(shell);
  const view = render(<MainView />);
  await flush();
  return { shell, view };
}

/** A whole check: the list, each report, then the end. */
export function run_check(shell: FakeBridge, reports: Report[], at = NOW / 1000): void {
  shell.emit("loam://check-started", reports.map((r) => r.app));
  for (const r of reports) shell.emit("loam://report", r);
  shell.emit("loam://check-finished", at);
}

/** Presses and releases the mouse on an element, then lets what it started run. */
export async function click(el: Element): Promise<void> {
  fireEvent.mouseDown(el);
  fireEvent.mouseUp(el);
  fireEvent.click(el);
  await flush();
}
