#pragma once
// The full check run, the single re-check after a roll-back, the user's choices applied again
// to the stored reports, and the pruning of old backups that ends every run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>

#include "core/backups.hpp"
#include "core/check/report.hpp"
#include "core/settings.hpp"

namespace loam_lib {

// Applies the choices to a stored report in place; a copy of it when its hold changed.
std::optional<loam_core::check::Report> reapplied_report(loam_core::check::Report& report,
                                                         const loam_core::settings::Settings& settings,
                                                         std::uint64_t now);

// Prunes the backups folder as loam_core::backups::prune does (age in days, total size in bytes,
// 0 for no limit, and the applications missing from `installed` when given), but never removes
// a backup in `keep` (bundle paths), whose sizes still count against the size limit.
void prune_keeping(const std::filesystem::path& backups_dir, std::uint32_t days, std::uint64_t cap_bytes,
                   const std::optional<loam_core::backups::BundleIds>& installed, std::uint64_t now,
                   const std::set<std::filesystem::path>& keep);

}  // namespace loam_lib
