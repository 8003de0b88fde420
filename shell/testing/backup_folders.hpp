#pragma once
// Backups folders laid out on disk for the shell's tests.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace loam_lib::testing {

// Makes {backups}/{bundle_id}/{version}/{name}.app, a copy of the application with no record, its
// version folder holding `bytes` bytes (at least the bundle's own) and modified at `made` (Unix
// seconds); returns the bundle's path.
std::filesystem::path make_backup(const std::filesystem::path& backups, const std::string& bundle_id,
                                  const std::string& version, std::int64_t made, std::size_t bytes = 0,
                                  const std::string& name = "App");

}  // namespace loam_lib::testing
