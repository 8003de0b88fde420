// One thin wrapper per shell command the page uses, with exactly the shell's argument keys.
//
//   const settings = await commands.get_settings();
//   await commands.update_apps(["/Applications/Foo.app"]);
//   const url = await commands.app_icon(app.path, app.iconFile!);
import type {
  Backup,
  BackupSummary,
  Entry,
  SelfUpdate,
  Settings,
  Snapshot,
  WrongVersion,
} from "./records";
import { call_command as call } from "./transport";

export type Choice = "skip" | "snooze" | "pin" | "clear";

export const commands = {
  check_updates: () => call<number>("check_updates"),
  update_apps: (ids: string[]) => call<null>("update_apps", { ids }),
  snapshot: () => call<Snapshot>("snapshot"),
  show_main: (view: string | null = null) => call<null>("show_main", { view }),
  get_settings: () => call<Settings>("get_settings"),
  /** With `seen`, the settings the page changed: the shell changes only what differs from them. */
  set_settings: (settings: Settings, seen: Settings | null = null) =>
    call<Settings>("set_settings", { settings, seen }),
  app_version: () => call<string>("app_version"),
  host_arch: () => call<string>("host_arch"),
  self_update_status: () => call<SelfUpdate | null>("self_update_status"),
  check_self_update: () => call<SelfUpdate | null>("check_self_update"),
  install_self_update: () => call<null>("install_self_update"),
  set_choice: (bundleId: string, choice: Choice, version: string | null = null, days: number | null = null) =>
    call<Settings>("set_choice", { bundleId, choice, version, days }),
  list_history: () => call<Entry[]>("list_history"),
  backup_summary: () => call<BackupSummary>("backup_summary"),
  delete_backups: (scope: "deleted" | "all") => call<number>("delete_backups", { scope }),
  reveal_backups: () => call<null>("reveal_backups"),
  list_backups: () => call<Backup[]>("list_backups"),
  roll_back: (path: string) => call<string>("roll_back", { path }),
  app_icon: (path: string, iconFile: string) => call<string | null>("app_icon", { path, iconFile }),
  open_url: (url: string) => call<null>("open_url", { url }),
  send_report: (report: WrongVersion) => call<null>("send_report", { report }),
  reveal_app: (path: string) => call<null>("reveal_app", { path }),
};
