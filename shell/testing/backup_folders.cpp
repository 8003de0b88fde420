/*
 * Builds a backup copy through the core test helper, then gives its version folder the chosen
 * modification time.
 */
#include "shell/testing/backup_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/testing/backup_copies.hpp"

namespace loam_lib::testing {

std::filesystem::path make_backup(const std::filesystem::path& backups, const std::string& bundle_id,
                                  const std::string& version, std::int64_t made, std::size_t bytes,
                                  const std::string& name) {
  const auto version_dir = backups / bundle_id / version;
  const auto bundle = loam_core::testing::make_backup_copy(version_dir, bundle_id, bytes, name);
  // Applied after the copy is made, since adding entries to the folder would set its time to now.
  const timespec times[2] = {{made, 0}, {made, 0}};
  ::utimensat(AT_FDCWD, version_dir.c_str(), times, 0);
  return bundle;
}

}  // namespace loam_lib::testing
