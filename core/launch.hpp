#pragma once
// Handing applications, links and Finder windows to macOS through /usr/bin/open.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.hpp"

namespace loam_core::launch {

// True for an "https://", "http://" or "macappstore://" link without any white space.
bool is_openable_url(std::string_view text);

// Runs /usr/bin/open with the arguments and this program's own output streams. Only a leading
// "-R" may be an option: any other argument that begins with "-" is refused, so a path or link
// can never turn into an option.
Result<void> open_with(const std::vector<std::string>& args);

// Launches the application bundle at `path` (a folder named *.app), or "{path} is not an app".
Result<void> open_app(const std::filesystem::path& path);

}  // namespace loam_core::launch
