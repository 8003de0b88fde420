#pragma once
// The public root certificate authorities built into the program (PEM text).
#include <string_view>

namespace loam_core::fetch {

std::string_view root_certificates();

}  // namespace loam_core::fetch
