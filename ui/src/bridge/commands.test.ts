import { expect, it } from "vitest";
import { install_fake_bridge } from "../testing/fake_bridge";
import { default_settings } from "./records";
import { commands } from "./commands";

const wrong = { app: "Foo", bundleId: "b", installed: "1", found: "2", source: "", url: "", note: "" };

it.each<[string, () => Promise<unknown>, Record<string, unknown>]>([
  ["check_updates", () => commands.check_updates(), {}],
  ["update_apps", () => commands.update_apps(["/Applications/A.app"]), { ids: ["/Applications/A.app"] }],
  ["snapshot", () => commands.snapshot(), {}],
  ["show_main", () => commands.show_main(), { view: null }],
  ["show_main", () => commands.show_main("settings"), { view: "settings" }],
  ["get_settings", () => commands.get_settings(), {}],
  ["set_settings", () => commands.set_settings(default_settings), { settings: default_settings, seen: null }],
  ["set_settings", () => commands.set_settings(default_settings, default_settings),
    { settings: default_settings, seen: default_settings }],
  ["app_version", () => commands.app_version(), {}],
  ["host_arch", () => commands.host_arch(), {}],
  ["self_update_status", () => commands.self_update_status(), {}],
  ["check_self_update", () => commands.check_self_update(), {}],
  ["install_self_update", () => commands.install_self_update(), {}],
  ["set_choice", () => commands.set_choice("com.a", "snooze", null, 30), { bundleId: "com.a", choice: "snooze", version: null, days: 30 }],
  ["set_choice", () => commands.set_choice("com.a", "clear"), { bundleId: "com.a", choice: "clear", version: null, days: null }],
  ["list_history", () => commands.list_history(), {}],
  ["backup_summary", () => commands.backup_summary(), {}],
  ["delete_backups", () => commands.delete_backups("deleted"), { scope: "deleted" }],
  ["reveal_backups", () => commands.reveal_backups(), {}],
  ["list_backups", () => commands.list_backups(), {}],
  ["roll_back", () => commands.roll_back("/Applications/A.app"), { path: "/Applications/A.app" }],
  ["app_icon", () => commands.app_icon("/Applications/A.app", "A.icns"), { path: "/Applications/A.app", iconFile: "A.icns" }],
  ["open_url", () => commands.open_url("https://example.com"), { url: "https://example.com" }],
  ["send_report", () => commands.send_report(wrong), { report: wrong }],
  ["reveal_app", () => commands.reveal_app("/Applications/A.app"), { path: "/Applications/A.app" }],
])("%s sends the shell's argument keys", async (cmd, send, args) => {
  const shell = install_fake_bridge().answer(cmd, "answer");
  await expect(send()).resolves.toBe("answer");
  expect(shell.calls).toEqual([{ cmd, args }]);
});
