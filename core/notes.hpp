#pragma once
// Turns HTML release notes into the plain text the interface shows as it is.
#include <string>
#include <string_view>

namespace loam_core::notes {

// Block tags become line breaks, list items bullets, a few common entities and numeric
// references are decoded, white space runs collapse and blank lines are reduced to one. Other
// markup is dropped; head, style, title and script content too. Never fails; may give "".
std::string to_text(std::string_view html);

}  // namespace loam_core::notes
