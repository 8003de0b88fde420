#include "core/testing/file_tree.hpp"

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

fs::path make_full_bundle(const fs::path& bundle, const std::string& bundle_id, const std::string& version) {
  make_bundle(bundle, {{"CFBundleIdentifier", bundle_id},
                       {"CFBundleShortVersionString", version},
                       {"CFBundleExecutable", "App"}});
  write_file(bundle / "Contents/MacOS/App", "#!/bin/sh\necho " + version + "\n");
  write_file(bundle / "Contents/Resources/notes.txt", "notes of " + version + "\n");
  return bundle;
}

}  // namespace loam_core::testing
