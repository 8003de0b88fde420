#pragma once
// A folder's files and their contents, to compare two copies of a bundle file by file.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace loam_core::testing {

// Relative path of every regular file under `root` (sorted) to its bytes; empty when `root`
// is missing. Folders show as their files only.
std::map<std::string, std::string> file_tree(const std::filesystem::path& root);

// A regular file as it was found: its path, owner, mode and content.
struct FileSeen {
  std::filesystem::path path;
  uid_t uid;
  mode_t mode;
  std::string content;
};
using FilesById = std::map<std::pair<dev_t, ino_t>, FileSeen>;

// Every regular file under `root` (links not followed, unreadable folders skipped), by device and
// inode, so a file is followed wherever it is renamed to.
FilesById files_under(const std::filesystem::path& root);

// The paths, as they were, of the files of `before` that are no longer under `root` with the
// same content: empty when every one is kept, wherever it now stands.
std::vector<std::filesystem::path> files_lost(const FilesById& before, const std::filesystem::path& root);

// Gives every entry of `tree`, the tree itself included and links themselves (never what they
// name), to `uid` and `gid`; false when one could not be given.
bool own_tree(const std::filesystem::path& tree, uid_t uid, gid_t gid);

// A bundle with an executable, an Info.plist naming it and a resource, all marked with
// `version`, so two versions differ in every file.
std::filesystem::path make_full_bundle(const std::filesystem::path& bundle, const std::string& bundle_id,
                                       const std::string& version);

}  // namespace loam_core::testing
