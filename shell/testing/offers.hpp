#pragma once
// Reports that offer updates, for installed test bundles.
#include <filesystem>
#include <string_view>

#include "core/check/report.hpp"

namespace loam_lib::testing {

// Installs {apps}/{name}.app (bundle id com.example.{name}, version 1.0) and gives its report:
// an update to `version` from GitHub, downloaded from https://example.com/{name}.zip.
loam_core::check::Report offer_for(const std::filesystem::path& apps, std::string_view name,
                                   std::string_view version = "2.0");

}  // namespace loam_lib::testing
