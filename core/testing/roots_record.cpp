/*
 * Writes a record file that ties folders to a place by inode number: a first line with the place's
 * name in hex and its parent's inode, then one line for each step with the inodes of the folder
 * put in and the folder moved aside.
 */
#include "core/testing/roots_record.hpp"

#include <sys/stat.h>

#include <string>

#include "core/testing/temp_dir.hpp"
#include "core/update/recovery_notes.hpp"

namespace loam_core::testing {

namespace fs = std::filesystem;

namespace {

// A folder's inode, as the record names it; 0, which names nothing, when none stands there.
std::string inode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "0";
  return std::to_string(st.st_ino);
}

}  // namespace

void write_roots_record(const fs::path& place, const std::vector<RootsStep>& steps) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Hex keeps a space or line break in the name from splitting the record; "ab" becomes "6162".
  for (const unsigned char c : place.filename().string()) text += {kHex[c >> 4], kHex[c & 15]};
  text += " " + inode_of(place.parent_path()) + "\n";
  for (const auto& [placed, aside] : steps) text += inode_of(placed) + " " + inode_of(aside) + "\n";
  const fs::path temp = update::temp_copy_path(place);
  write_file(temp / "moved", text);
  fs::permissions(temp / "moved", static_cast<fs::perms>(0600));
  fs::permissions(temp, static_cast<fs::perms>(0700));
}

void write_roots_record(const fs::path& place, const std::vector<fs::path>& moved) {
  std::vector<RootsStep> steps;
  // Each step pairs the same place with another folder, so the lines share their first inode.
  for (const auto& folder : moved) steps.emplace_back(place, folder);
  write_roots_record(place, steps);
}

}  // namespace loam_core::testing
