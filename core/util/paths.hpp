#pragma once
// Path rules where std::filesystem differs from what the system expects, and the home folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace loam_core::util {

// The last component of a path, ignoring trailing "/" and "." components ("a/b/" gives "b").
// None for a root, an empty path, or a path ending in "..".
std::optional<std::string> file_name(std::string_view path);

// The file name without its last extension; a name that starts with "." and has no other "."
// is its own stem (".profile"). None where file_name gives none.
std::optional<std::string> file_stem(std::string_view path);

// The last extension of the file name without its "."; none for ".profile" or "name".
std::optional<std::string> extension(std::string_view path);

// `base` and a relative `name` joined as std::filesystem::path's "/" joins them ("a" and "b" give
// "a/b", "a/" and "b" give "a/b", "" and "b" give "b"), without the cost of building paths.
std::string join(std::string_view base, std::string_view name);

// The home folder from HOME: none when it is unset, empty or not absolute.
std::optional<std::filesystem::path> home_dir();

// The same rule applied to a given value of HOME.
std::optional<std::filesystem::path> home_from(const char* value);

// A path's bytes as text for the user, with U+FFFD for bytes that are not UTF-8.
std::string display(const std::filesystem::path& path);

}  // namespace loam_core::util
