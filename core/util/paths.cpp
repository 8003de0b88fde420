/*
 * Splits and joins paths as plain text, without asking the disk. The stem and the extension both
 * cut what file_name returns at its last dot, so trailing separators are dealt with in one place.
 * home_dir hands the environment's value to home_from, which decides.
 */
#include "core/util/paths.hpp"

#include <cstdlib>

#include "core/util/text.hpp"

namespace loam_core::util {

std::optional<std::string> file_name(std::string_view path) {
  // Drop trailing separators and "." components, as a path's components would.
  while (!path.empty()) {
    if (path.back() == '/') {
      path.remove_suffix(1);
    } else if (path == "." || path.ends_with("/.")) {
      // Only the dot goes here and the next round takes the slash: "a/./" shrinks to "a/.", then
      // "a/", then "a".
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> file_stem(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::optional<std::string> extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // A dot at the very end gives an empty extension, not none: "name." gives "".
  return name->substr(dot + 1);
}

std::string join(std::string_view base, std::string_view name) {
  std::string out;
  out.reserve(base.size() + 1 + name.size());
  out += base;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::filesystem::path> home_from(const char* value) {
  // An empty value stops here too, its first character being the ending NUL.
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_dir() { return home_from(std::getenv("HOME")); }

std::string display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace loam_core::util
