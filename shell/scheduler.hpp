#pragma once
// The background scheduler: one thread for the life of the process that checks every
// `checkEveryHours` hours, installs the safe part of what that check found (inside the quiet
// hours when they are set), and once a day looks for a newer Loam and installs it.
//
//   inner.seams.start_thread("scheduler", [&desktop, inner] { scheduler_loop(desktop, inner); });
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/util/result.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/inner.hpp"
#include "shell/self_update.hpp"
#include "shell/update_run.hpp"

namespace loam_lib {

// What a pass runs; tests wrap or replace parts of it.
struct PassSteps {
  std::function<loam_core::Result<std::uint64_t>(Desktop& desktop, Inner& inner)> check;
  std::function<std::vector<Report>(const Inner& inner)> pending;
  std::function<loam_core::Result<Outcomes>(Desktop& desktop, Inner& inner, std::vector<std::string> ids)>
      update;
  SelfInstallSteps self_install;

  static PassSteps real();
};

// One pass at the time the clock reads now: the scheduled check and the automatic updates after
// it, then the daily self-update check and the automatic self-install.
void scheduler_pass(Desktop& desktop, Inner& inner, const PassSteps& steps = PassSteps::real());

// The scheduler thread's body: the first pass 30 s after it starts, then a pass 60 s after the
// previous one ended, for ever.
[[noreturn]] void scheduler_loop(Desktop& desktop, InnerRef inner, const PassSteps& steps = PassSteps::real());

}  // namespace loam_lib
