// The palette's entries, built afresh from the main window's state at every drawing.
import { DoneIcon, FolderIcon, IgnoreIcon, OtherIcon, RefreshIcon, RollBackIcon, UpdateIcon } from "../../components";
import type { MainContext } from "../context";
import { newest_backup, offers_roll_back } from "../derive";
import { command_caps } from "../keys/shortcut_key";
import type { PaletteEntry } from "./fuzzy";

export function palette_entries({ state, derived, actions }: Omit<MainContext, "row_elements">): PaletteEntry[] {
  const entries: PaletteEntry[] = [];
  const go = (view: Parameters<typeof actions.go_to_view>[0]) => () => actions.go_to_view(view);
  const count = derived.update_all.length;
  if (count > 0)
    entries.push({
      id: "update-all",
      group: "Actions",
      label: `Update all (${count})`,
      keys: command_caps("U"),
      icon: <UpdateIcon />,
      run: actions.update_all,
    });
  entries.push(
    { id: "check", group: "Actions", label: "Check for updates", keys: command_caps("R"), icon: <RefreshIcon />, run: actions.start_check },
    { id: "settings", group: "Go to", label: "Settings", keys: command_caps(","), run: go("settings") },
    { id: "history", group: "Go to", label: "History", keys: ["G", "H"], run: go("history") },
  );
  const row = derived.selected;
  if (row) {
    const name = row.app.name;
    if (row.report?.status === "updateAvailable")
      entries.push({ id: "update-one", group: "Actions", label: `Update ${name}`, keys: ["U"], icon: <UpdateIcon />, run: () => actions.update(row) });
    const ignored = state.settings.ignored.includes(row.app.bundleId);
    entries.push(
      {
        id: "ignore-one",
        group: "Actions",
        label: ignored ? `Stop ignoring ${name}` : `Ignore ${name}`,
        keys: ["I"],
        icon: <IgnoreIcon />,
        run: () => actions.ignore(row),
      },
      { id: "reveal-one", group: "Actions", label: `Show ${name} in Finder`, icon: <FolderIcon />, run: () => actions.reveal(row) },
    );
    if (offers_roll_back(newest_backup(state.backups, row.app.bundleId), row.app.version))
      entries.push({ id: "rollback-one", group: "Actions", label: `Roll back ${name}`, icon: <RollBackIcon />, run: () => actions.roll_back(row) });
  }
  entries.push(
    { id: "go-updates", group: "Go to", label: "Updates", keys: ["G", "U"], icon: <UpdateIcon />, run: go("updates") },
    { id: "go-current", group: "Go to", label: "Up to date", keys: ["G", "C"], icon: <DoneIcon />, run: go("current") },
    { id: "go-other", group: "Go to", label: "Unsupported", keys: ["G", "S"], icon: <OtherIcon />, run: go("other") },
    { id: "go-ignored", group: "Go to", label: "Ignored", keys: ["G", "I"], icon: <IgnoreIcon />, run: go("ignored") },
  );
  for (const r of derived.rows)
    entries.push({ id: `app-${r.app.path}`, group: "Apps", label: r.app.name, run: () => actions.show_app(r.app.path) });
  return entries;
}
