// Stand-ins for functions still to be written, so the shell links while they are. Each block
// goes when its real definition lands.
#include "shell/check_run.hpp"
#include "shell/menu_actions.hpp"
#include "shell/scheduler.hpp"
#include "shell/self_update.hpp"
#include "shell/tray.hpp"
#include "shell/update_run.hpp"

namespace loam_lib {

namespace {
constexpr const char* kNotYet = "not available yet";
}  // namespace

// Replaced by shell/check_run.cpp.
loam_core::Result<std::uint64_t> run_check(Desktop&, Inner&) { return loam_core::fail(kNotYet); }

// Replaced by shell/check_run.cpp.
void recheck(Desktop&, Inner&, const std::string&) {}

// Replaced by shell/check_run.cpp.
void reapply_choices(Desktop&, Inner&) {}

// Replaced by shell/check_run.cpp.
void prune_backups(Inner&) {}

// Replaced by shell/update_run.cpp.
loam_core::Result<Outcomes> run_updates(Desktop&, Inner&, std::vector<std::string>, bool) {
  return loam_core::fail(kNotYet);
}

// Replaced by shell/update_run.cpp.
std::vector<Report> Inner::pending() const { return {}; }

// Replaced by shell/tray.cpp.
std::vector<std::string> update_all_ids(Inner&) { return {}; }

// Replaced by shell/tray.cpp.
void refresh_tray(Desktop&, Inner&) {}

// Replaced by shell/menu_actions.cpp.
void on_menu(Desktop&, const InnerRef&, const std::string&) {}

// Replaced by shell/menu_actions.cpp.
void on_tray_icon_event(Desktop&, Inner&, const TrayEvent&) {}

// Replaced by shell/scheduler.cpp.
void scheduler_loop(Desktop&, InnerRef) {}

// Replaced by shell/self_update.cpp.
void check_self(Desktop&, Inner&) {}

// Replaced by shell/self_update.cpp.
loam_core::Result<void> install_self(Inner&) { return loam_core::fail(kNotYet); }

}  // namespace loam_lib
