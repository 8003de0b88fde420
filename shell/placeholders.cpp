// Stand-ins for functions still to be written, so the shell links while they are. Each block
// goes when its real definition lands.
#include "shell/scheduler.hpp"
#include "shell/self_update.hpp"

namespace loam_lib {

namespace {
constexpr const char* kNotYet = "not available yet";
}  // namespace

// Replaced by shell/scheduler.cpp.
void scheduler_loop(Desktop&, InnerRef) {}

// Replaced by shell/self_update.cpp.
void check_self(Desktop&, Inner&) {}

// Replaced by shell/self_update.cpp.
loam_core::Result<void> install_self(Inner&) { return loam_core::fail(kNotYet); }

}  // namespace loam_lib
