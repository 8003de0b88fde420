#pragma once
// Finds the installed applications: one bundle per bundle id, with its other copies recorded.
#include <filesystem>
#include <optional>
#include <vector>

#include "core/app.hpp"

namespace loam_core::scan {

// "/Applications", then the home folder's "Applications" when there is a home folder.
std::vector<std::filesystem::path> default_roots(const std::optional<std::filesystem::path>& home);

// The same, with the home folder taken from HOME.
std::vector<std::filesystem::path> default_roots();

// Reads every bundle found in the roots (directly, one or two folders down), keeps one copy
// per bundle id (newest version, then earliest root, then shallowest path) and lists the others
// in its other_copies. Sorted by lower-cased name. Never fails; unreadable bundles are left out.
std::vector<app::InstalledApp> scan(const std::vector<std::filesystem::path>& roots);

}  // namespace loam_core::scan
