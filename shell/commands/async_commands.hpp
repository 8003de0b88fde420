#pragma once
// The bodies of the commands that run on the blocking worker pool: scanning, checking,
// updating, Loam's own update, backups, roll-back, icons and the wrong-version report.
#include <string>
#include <vector>

#include "core/feedback.hpp"
#include "shell/commands/answer.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/inner.hpp"

namespace loam_lib::commands {

// The applications of the default folders, in the scan's order.
Answer list_apps();
// A full check; the number of applications found.
Answer check_updates(Desktop& desktop, Inner& inner);
// A manual update run of the given report ids; null once it has ended.
Answer update_apps(Desktop& desktop, Inner& inner, std::vector<std::string> ids);
// Asks for Loam's newest release; the status stored afterwards, or null.
Answer check_self_update(Desktop& desktop, Inner& inner);
// Stages Loam's release and hands over; on success asks the desktop to exit with 0.
Answer install_self_update(Desktop& desktop, Inner& inner);
Answer list_backups(const Inner& inner);
Answer backup_summary(const Inner& inner);
// Removes every backup ("all") or those of applications no longer installed ("deleted"),
// holding the update flag and the installer lock; the number removed.
Answer delete_backups(Desktop& desktop, Inner& inner, const std::string& scope);
// Puts the application at `path` back on its newest backup, holding the update flag; skips the
// version it had, records the roll-back and checks it again. The restored version. Refused, with
// nothing changed, when the newest backup is the version installed.
Answer roll_back(Desktop& desktop, Inner& inner, const std::string& path);
// The icon as a data URL, or null.
Answer app_icon(const std::string& path, const std::string& icon_file);
// Posts the user's report with Loam's and the machine's versions filled in; null.
Answer send_report(const Inner& inner, loam_core::feedback::WrongVersion report);

// The refusal of roll-backs, backup deletions and Loam's own install while updates run.
inline constexpr const char* kWaitForUpdates = "Wait for the current updates to finish";
inline constexpr const char* kNotInstalled = "that app is no longer installed";
inline constexpr const char* kNothingToRollBack = "the newest backup of this app is the version that's installed";

}  // namespace loam_lib::commands
