#include "core/testing/roots_record.hpp"

#include <sys/stat.h>

#include <string>

#include "core/testing/temp_dir.hpp"
#include "core/update/recovery_notes.hpp"

namespace loam_core::testing {

namespace fs = std::filesystem;

namespace {

std::string id_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

void write_roots_record(const fs::path& place, const std::vector<fs::path>& moved) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char c : place.filename().string()) text += {kHex[c >> 4], kHex[c & 15]};
  text += " " + id_of(place.parent_path()) + "\n";
  for (const auto& folder : moved) text += id_of(folder) + "\n";
  const fs::path temp = update::temp_copy_path(place);
  write_file(temp / "moved", text);
  fs::permissions(temp / "moved", static_cast<fs::perms>(0600));
  fs::permissions(temp, static_cast<fs::perms>(0700));
}

}  // namespace loam_core::testing
