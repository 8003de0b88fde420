#pragma once
// A folder's files and their contents, to compare two copies of a bundle file by file.
#include <filesystem>
#include <map>
#include <string>

namespace loam_core::testing {

// Relative path of every regular file under `root` (sorted) to its bytes; empty when `root`
// is missing. Folders show as their files only.
std::map<std::string, std::string> file_tree(const std::filesystem::path& root);

// A bundle with an executable, an Info.plist naming it and a resource, all marked with
// `version`, so two versions differ in every file.
std::filesystem::path make_full_bundle(const std::filesystem::path& bundle, const std::string& bundle_id,
                                       const std::string& version);

}  // namespace loam_core::testing
