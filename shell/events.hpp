#pragma once
// The events the shell sends to the pages.
#include "core/check/report.hpp"
#include "core/util/result.hpp"
#include "shell/desktop/desktop.hpp"

namespace loam_lib {

// Sends "loam://report" with the report's JSON to every page.
loam_core::Result<void> emit_report(Desktop& desktop, loam_core::check::Report report);

}  // namespace loam_lib
