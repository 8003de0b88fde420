// Backups that are gone are offered nowhere: the details panel, History and the command menu
// follow the backups folder as soon as the window learns of a change, without a reload.
import { screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Backup, Entry } from "../bridge/records";
import type { FakeBridge } from "../testing/fake_bridge";
import { app, update } from "../testing/records";
import { click, flush, NOW, open_main, run_check } from "./harness";

afterEach(() => {
  vi.useRealTimers();
});

// Foo was updated from 1.2 to 2.0, and 1.2 is kept; Bar's backup is another application's.
const foo = app("Foo", { version: "2.0" });
const bar = app("Bar", { version: "1.0" });
const foo_backup: Backup = { bundleId: foo.bundleId, version: "1.2", path: "/b/Foo.app", newest: true, made: 1 };
const bar_backup: Backup = { bundleId: bar.bundleId, version: "0.9", path: "/b/Bar.app", newest: true, made: 1 };
const updated: Entry = {
  at: NOW / 1000 - 3600,
  id: foo.path,
  bundleId: foo.bundleId,
  name: "Foo",
  from: "1.2",
  to: "2.0",
  source: "sparkle",
  how: "manual",
  outcome: "updated",
  message: null,
};
const reports = [update(foo, "2.5"), update(bar, "1.1")];

const tool = (name: string) => within(screen.getByRole("navigation", { name: "Main" })).getByRole("button", { name: new RegExp(`^${name}`) });

/** Where Foo's roll-back is offered: its details panel, its History entry, the command menu. */
async function offers(): Promise<string[]> {
  const found: string[] = [];
  await click(tool("Updates"));
  await click(within(screen.getByRole("option", { name: /Foo/ })).getByText("Foo"));
  const panel = screen.getByRole("complementary", { name: "Foo details" });
  if (within(panel).queryByRole("button", { name: /^Roll back/ })) found.push("details");
  await click(tool("Search"));
  const results = screen.getByRole("listbox", { name: "Results" });
  if (within(results).queryByRole("option", { name: "Roll back Foo" })) found.push("palette");
  await click(screen.getByRole("dialog", { name: "Command menu" }).parentElement!);
  await click(tool("History"));
  if (screen.queryByRole("button", { name: "Roll back" })) found.push("history");
  return found;
}

describe("once Foo's backups are gone, no roll-back of Foo is offered", () => {
  it.each<[string, (shell: FakeBridge, left: (backups: Backup[]) => void) => Promise<void>]>([
    [
      "all deleted in Settings",
      async (shell, left) => {
        shell.answer("delete_backups", () => (left([]), 2));
        await click(tool("Settings"));
        await click(screen.getByRole("button", { name: "Delete all…" }));
        await click(screen.getByRole("button", { name: "Delete all 2?" }));
        // As the shell tells every page once it removed some.
        shell.emit("loam://backups-changed");
      },
    ],
    [
      "pruned by a check",
      async (shell, left) => {
        left([bar_backup]);
        run_check(shell, reports);
        await flush();
      },
    ],
    [
      "removed by hand, then a roll-back refused",
      async (shell, left) => {
        left([bar_backup]);
        shell.fail("roll_back", "there's no backup of this app");
        await click(tool("Updates"));
        await click(within(screen.getByRole("option", { name: /Foo/ })).getByText("Foo"));
        const panel = screen.getByRole("complementary", { name: "Foo details" });
        await click(within(panel).getByRole("button", { name: "Roll back to 1.2" }));
        expect(document.querySelector(".toast")).toHaveTextContent("there's no backup of this app");
      },
    ],
  ])("%s", async (_name, remove) => {
    let backups = [foo_backup, bar_backup];
    const { shell } = await open_main((s) =>
      s
        .answer("list_backups", () => backups)
        .answer("list_history", [updated])
        .answer("backup_summary", { totalBytes: 2_000_000, deletedAppsBytes: 0, count: 2, folder: "/b" }),
    );
    run_check(shell, reports);
    await flush();
    expect(await offers()).toEqual(["details", "palette", "history"]);

    await remove(shell, (left) => (backups = left));
    await flush();
    expect(await offers()).toEqual([]);
  });
});
