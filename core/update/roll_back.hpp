#pragma once
// Roll-back: puts the newest backup of an application back in place of the installed copy
// through a one-step restore script (Updater::roll_back).
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/macos.hpp"
#include "core/update/scripts.hpp"
#include "core/util/result.hpp"

namespace loam_core::update {

inline constexpr std::string_view kRestorePrompt = "Loam needs your password to restore this app.";

// Restores the newest backup of the application from `backups`, writing rollback.sh in `staging`
// and setting the installed copy aside beside its place; gives the restored version (the version
// the backup's copy holds). Quits the application first when it runs, waiting with `sleep`. The aside copy
// is removed only after the script reported success. Loam's copies for the script are flushed
// with `flush`. Holds the installer lock throughout.
Result<std::string> restore_newest_backup(const std::filesystem::path& staging, const std::filesystem::path& backups,
                                          const app::InstalledApp& app, const macos::Sleeper& sleep,
                                          const FlushPath& flush = flush_to_disk);

}  // namespace loam_core::update
