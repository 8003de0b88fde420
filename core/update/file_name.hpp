#pragma once
// Safe file and folder names made from outside text (download links, versions).
#include <string>
#include <string_view>

namespace loam_core::update {

// "%20" becomes a space; letters, digits, space, ".", "_", "-" and "+" stay; anything else
// becomes "_"; white space is trimmed at both ends and leading dots are removed. May be empty.
std::string file_name_from_url(std::string_view text);

}  // namespace loam_core::update
