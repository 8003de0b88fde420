#pragma once
// Small files read whole without trusting them: a regular file only, never a pipe or a device
// (opened without waiting), and never more than a limit.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace loam_core::util {

// A regular file's bytes, at most `limit` of them; none when it cannot be read, is not a regular
// file or is bigger.
std::optional<std::string> read_bounded(const std::filesystem::path& file, std::size_t limit);

}  // namespace loam_core::util
