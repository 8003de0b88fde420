#pragma once
// Reports made up in memory for the shell's tests.
#include <string>
#include <string_view>

#include "core/check/report.hpp"

namespace loam_lib::testing {

// The report of /Applications/{name}.app (bundle id com.example.{name lower-cased ASCII}) with
// version `installed`: an available update to `offered` from Sparkle with a download route,
// or up to date when `offered` is empty.
loam_core::check::Report sample_report(std::string_view name, std::string_view installed = "1.0",
                                       std::string_view offered = "2.0");

}  // namespace loam_lib::testing
