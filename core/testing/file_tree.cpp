/*
 * Takes snapshots of a folder's regular files so a test can compare a tree before and after an
 * operation. One form is keyed by relative path, the other by device and inode; files_lost() takes
 * the second form again and looks up each earlier file by its identity.
 */
#include "core/testing/file_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/testing/bundles.hpp"
#include "core/testing/temp_dir.hpp"

namespace loam_core::testing {

namespace fs = std::filesystem;

std::map<std::string, std::string> file_tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.emplace(fs::relative(it->path(), root).string(), read_file(it->path()));
  }
  return files;
}

FilesById files_under(const fs::path& root) {
  FilesById files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat describes a link itself, so a link to a file is left out here.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Two hard links to one file share a key, so one entry stands for both, with the path visited
    // last.
    files[{st.st_dev, st.st_ino}] = {it->path(), st.st_uid, st.st_mode, read_file(it->path())};
  }
  return files;
}

std::vector<fs::path> files_lost(const FilesById& before, const fs::path& root) {
  const auto now = files_under(root);
  std::vector<fs::path> lost;
  for (const auto& [id, file] : before) {
    const auto found = now.find(id);
    // A renamed file keeps its inode and is found; a fresh copy with equal bytes has another inode
    // and counts as lost.
    if (found == now.end() || found->second.content != file.content) lost.push_back(file.path);
  }
  return lost;
}

bool own_tree(const fs::path& tree, uid_t uid, gid_t gid) {
  bool all = ::lchown(tree.c_str(), uid, gid) == 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    // lchown stands left of && so it still runs on the remaining entries after one has failed.
    all = ::lchown(it->path().c_str(), uid, gid) == 0 && all;
  }
  return all && !ec;
}

fs::path make_full_bundle(const fs::path& bundle, const std::string& bundle_id, const std::string& version) {
  make_bundle(bundle, {{"CFBundleIdentifier", bundle_id},
                       {"CFBundleShortVersionString", version},
                       {"CFBundleExecutable", "App"}});
  write_file(bundle / "Contents/MacOS/App", "#!/bin/sh\necho " + version + "\n");
  write_file(bundle / "Contents/Resources/notes.txt", "notes of " + version + "\n");
  return bundle;
}

}  // namespace loam_core::testing
