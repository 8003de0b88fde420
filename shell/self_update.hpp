#pragma once
// Loam's own updates: checking for a newer release and installing it.
#include "core/util/result.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/inner.hpp"

namespace loam_lib {

// Asks for Loam's newest release and stores its status. Never fails.
void check_self(Desktop& desktop, Inner& inner);

// Stages the stored release and hands over to the swap script; on success the caller ends the
// process with code 0.
loam_core::Result<void> install_self(Inner& inner);

}  // namespace loam_lib
