#pragma once
// Backups laid out on disk for tests: copies that read as their application, and their records.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace loam_core::testing {

// Writes {version_dir}/{name}.app, a bundle of `bundle_id` whose version is the version folder's
// name, with a filler file so the version folder holds `bytes` bytes in all (when that is more
// than the bundle's own). Returns the bundle's path.
std::filesystem::path make_backup_copy(const std::filesystem::path& version_dir, const std::string& bundle_id,
                                       std::size_t bytes = 0, const std::string& name = "App");

// Writes the version folder's record: made at `made` (Unix seconds), the application's folder
// kept from the record there (none when there is none).
void set_backup_made(const std::filesystem::path& version_dir, std::int64_t made);

}  // namespace loam_core::testing
