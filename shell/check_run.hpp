#pragma once
// The full check run, the single re-check after a roll-back, the user's choices applied again
// to the stored reports, and the pruning of old backups that ends every run.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/backups.hpp"
#include "core/check/report.hpp"
#include "core/settings.hpp"
#include "core/util/result.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/inner.hpp"

namespace loam_lib {

// Applies the choices to a stored report in place; a copy of it when its hold changed.
std::optional<loam_core::check::Report> reapplied_report(loam_core::check::Report& report,
                                                         const loam_core::settings::Settings& settings,
                                                         std::uint64_t now);

// Prunes the backups folder as loam_core::backups::prune does (age in days, total size in bytes,
// 0 for no limit, and the applications missing from `installed` when given), but never removes
// a backup in `keep` (bundle paths) nor any backup of a bundle id in `held`; the sizes of those
// still count against the size limit.
void prune_keeping(const std::filesystem::path& backups_dir, std::uint32_t days, std::uint64_t cap_bytes,
                   const std::optional<loam_core::backups::BundleIds>& installed, std::uint64_t now,
                   const std::set<std::filesystem::path>& keep, const std::set<std::string>& held = {});

// Scans, checks every application and stores and sends the reports; answers the number of
// applications found, or "A check is already running".
loam_core::Result<std::uint64_t> run_check(Desktop& desktop, Inner& inner);

// Checks the application at `path` again and stores and sends its report.
void recheck(Desktop& desktop, Inner& inner, const std::string& path);

// Applies the stored settings' choices to every stored report and sends the changed ones.
void reapply_choices(Desktop& desktop, Inner& inner);

// Reads settings that could not be read again (read_unread_settings); once they read, the Dock,
// the menu-bar icon and the holds follow them. Answers whether the stored settings are the user's.
bool users_settings(Desktop& desktop, Inner& inner);

// Removes backups by age, total size and applications the last complete scan did not find
// (none for that reason before a scan that found something), never those in `keep`. An
// application the scan did not find counts as deleted only when the folder that held it can be
// read and lacks it: the backups of one out of reach are all kept. First the records of the
// backups of the applications in `found` (a complete scan's) follow them. Nothing is pruned while
// the settings could not be read. Skipped while another holds the installer lock; fails, pruning
// nothing, when its lock file cannot be held.
loam_core::Result<void> prune_backups(Inner& inner, const std::set<std::filesystem::path>& keep = {},
                                      const std::vector<loam_core::app::InstalledApp>& found = {});

// prune_backups, its failure told (tell_failure); the next check prunes again.
void prune_or_tell(Desktop& desktop, Inner& inner, const std::set<std::filesystem::path>& keep = {},
                   const std::vector<loam_core::app::InstalledApp>& found = {});

// The error a check started while another runs answers.
inline constexpr const char* kCheckRunning = "A check is already running";
// Check workers of a full run.
inline constexpr std::size_t kCheckWorkers = 8;

}  // namespace loam_lib
