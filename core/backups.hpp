#pragma once
// The backups folder: one folder per bundle identifier, one per cleaned version inside it,
// holding the copy of the application bundle and a record of when Loam made it and of the folder
// that held the application. Copies, listing, pruning, deleting and totals. Only a copy that
// reads as its application is a backup; a version folder is removed by first renaming it to a
// hidden name, so a cut never leaves part of a copy listed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/result.hpp"

namespace loam_core::app {
struct InstalledApp;
}

namespace loam_core::update {

// One kept copy of an application version.
struct Backup {
  std::string bundle_id;          // the application's folder name
  std::string version;            // the copy's own version, read as installed versions are
  std::filesystem::path path;     // the application bundle inside the version folder
  bool newest = false;            // the most recently made backup of its application
  std::uint64_t made = 0;         // when it was made, whole seconds (see list_backups)
  std::string folder;             // the version folder's name
  // The folder that held the application when the copy was made; none for copies made before
  // that was recorded.
  std::optional<std::filesystem::path> app_folder;

  bool operator==(const Backup&) const = default;
};

// {"bundleId","version","path","newest","made"}.
nlohmann::ordered_json to_json(const Backup& backup);

// Copies the installed bundle into the backups folder, or gives the existing whole copy of the
// same version unchanged. The copy is made under a temporary name and renamed once complete;
// before that, its record says it was made now (or just after the latest time another backup
// of the application records, so it is the newest) and where the application is. Fails when the
// record cannot be written, since the backup would not be known as the newest.
Result<std::filesystem::path> backup_app(const std::filesystem::path& backups_dir,
                                         const app::InstalledApp& app);

// Every backup whose copy reads as its application (its Info.plist with the bundle identifier
// of its folder, and the executable it names) in folders of the backups folder's own (a link in
// the place of an application or version folder holds none), application folders in listing order, each
// application's newest first. When a backup was made is what its record says; a record written
// before that time was kept gives the time it was written; a copy without a record (made before
// records were kept, or whose record a deletion cut short already removed) counts as older than
// every copy with one, and among those its version folder's modification time counts.
std::vector<Backup> list_backups(const std::filesystem::path& backups_dir);

}  // namespace loam_core::update

namespace loam_core::backups {

using BundleIds = std::set<std::string>;

// The totals shown in Settings.
struct BackupSummary {
  std::uint64_t total_bytes = 0;
  std::uint64_t deleted_apps_bytes = 0;
  std::uint32_t count = 0;
  std::filesystem::path folder;

  bool operator==(const BackupSummary&) const = default;
};

// {"totalBytes","deletedAppsBytes","count","folder"}.
nlohmann::ordered_json to_json(const BackupSummary& summary);

// Positions (ascending) of the backups to remove: those of applications no longer installed or
// older than `days`, then the oldest of the rest while their total exceeds `cap_bytes`.
// 0 days or a 0 cap turns that rule off.
std::vector<std::size_t> to_prune(const std::vector<std::pair<update::Backup, std::uint64_t>>& sized,
                                  std::uint32_t days, std::uint64_t cap_bytes,
                                  const std::optional<BundleIds>& installed, std::uint64_t now);

// Removes what to_prune chooses (cap in units of 10^9 bytes); gives the number chosen.
std::size_t prune(const std::filesystem::path& backups_dir, std::uint32_t days, std::uint32_t cap_gb,
                  const std::optional<BundleIds>& installed, std::uint64_t now);

// Removes every backup, or those whose bundle identifier is not in `keep`; gives the number.
std::size_t delete_backups(const std::filesystem::path& backups_dir, const std::optional<BundleIds>& keep);

// Of the applications missing from `installed` that have backups: those found again in a folder
// that held them, and those a folder of which cannot be read now (an unplugged drive, say) or
// holds a bundle of the copy's name that cannot be read (no Info.plist yet, a read error). A
// backup with no folder recorded counts as out of reach unless every folder recorded with a
// backup and every root can be read (a root that is not there holds nothing).
struct Absent {
  BundleIds found;
  BundleIds unreached;

  bool operator==(const Absent&) const = default;
};
Absent absent_apps(const std::vector<update::Backup>& backups, const BundleIds& installed,
                   const std::vector<std::filesystem::path>& roots);

BackupSummary summary(const std::filesystem::path& backups_dir, const BundleIds& installed);

// Bytes under a path, never following symbolic links; 0 when it cannot be read.
std::uint64_t dir_size(const std::filesystem::path& path);

// Removes a backup's version folder, and its application folder when that is left empty. The
// version folder is first renamed to a hidden name and that rename flushed, so a cut leaves the
// whole backup or a hidden folder that remove_partial_copies removes; one that cannot be
// renamed stays whole.
void remove_with_empty_parents(const std::filesystem::path& bundle_path);

// Brings the record of each backup of a found application up to date with the folder the scan
// found it in (its first copy's), unless the folder recorded holds one of its copies. The time
// the backup was made stays; a copy without a record gets none.
void follow_apps(const std::filesystem::path& backups_dir, const std::vector<app::InstalledApp>& found);

// Removes the hidden partial copies a backup cut short left in the backups folder, the version
// folders a removal cut short left under a hidden name or (before removals renamed first) left
// with a copy missing its Info.plist or executable, and the version and application folders
// that leaves empty; a link in the place of one of these folders is left as it is, and all it
// leads to.
void remove_partial_copies(const std::filesystem::path& backups_dir);

}  // namespace loam_core::backups
