#pragma once
// The background scheduler: checks on schedule, automatic updates, the daily self-update check.
#include "shell/desktop/desktop.hpp"
#include "shell/inner.hpp"

namespace loam_lib {

// The scheduler thread's body.
void scheduler_loop(Desktop& desktop, InnerRef inner);

}  // namespace loam_lib
