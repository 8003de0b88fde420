#include "shell/scheduler.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include "core/platform.hpp"
#include "shell/check_run.hpp"
#include "shell/scheduler_rules.hpp"

namespace loam_lib {

namespace {

bool idle(const Inner& inner) { return !inner.checking && !inner.updating; }

template <class Read>
auto under_state_lock(Inner& inner, Read read) {
  std::lock_guard lock(inner.state_lock);
  return read(inner.state);
}

void notify(Desktop& desktop, const loam_core::settings::Notification& note) {
  (void)desktop.notify(note.title, note.body);
}

// Installs what the pass's own check found that is safe to install unattended.
void update_automatically(Desktop& desktop, Inner& inner, const Settings& settings, const PassSteps& steps) {
  if (!update_hour_allowed(settings.quiet_hours, loam_core::platform::local_hour())) return;
  const auto auto_failed = under_state_lock(inner, [](const State& state) { return state.auto_failed; });
  const auto picks = pick_automatic(steps.pending(inner), settings, auto_failed);
  if (picks.empty()) return;
  std::vector<std::string> ids;
  for (const auto& pick : picks) ids.push_back(pick.id);
  const auto outcomes = steps.update(desktop, inner, std::move(ids));
  if (!outcomes) return;
  under_state_lock(inner, [&](State& state) { record_failures(picks, *outcomes, state.auto_failed); });
  persist_state(desktop, inner);
  if (!settings.notify) return;
  if (const auto note = auto_update_notification(*outcomes)) notify(desktop, *note);
}

// Once a day: asks for a newer Loam and installs it when nothing else runs.
// `users`: the settings are the user's (automatic installs never run on defaults that stand in
// for settings that could not be read).
void daily_self_update(Desktop& desktop, Inner& inner, const Settings& settings, bool users, std::uint64_t now,
                       const PassSteps& steps) {
  const bool due = under_state_lock(inner, [&](State& state) {
    if (!self_check_due(state.last_self_check, now)) return false;
    // Moved on before the check, so a check that fails is tried again only a day later.
    state.last_self_check = now;
    return true;
  });
  if (!due) return;
  persist_state(desktop, inner);
  (void)check_self(desktop, inner);
  const bool idle_now = idle(inner);
  std::optional<loam_core::selfupdate::SelfUpdate> status;
  {
    std::lock_guard lock(inner.self_update_lock);
    status = inner.self_update;
  }
  if (!status || !status->can_install || !idle_now || !settings.auto_update || !users) return;
  if (under_state_lock(inner, [&](const State& state) { return state.self_install_failed == status->version; })) {
    return;
  }
  if (!install_self(inner, steps.self_install)) {
    under_state_lock(inner, [&](State& state) { state.self_install_failed = status->version; });
    persist_state(desktop, inner);
    return;
  }
  if (settings.notify) notify(desktop, self_install_notification(status->version));
  desktop.exit(0);
}

}  // namespace

PassSteps PassSteps::real() {
  return {
      .check = [](Desktop& desktop, Inner& inner) { return run_check(desktop, inner); },
      .pending = [](const Inner& inner) { return inner.pending(); },
      .update = [](Desktop& desktop, Inner& inner,
                   std::vector<std::string> ids) { return run_updates(desktop, inner, std::move(ids), false); },
      .self_install = SelfInstallSteps::real(),
  };
}

void scheduler_pass(Desktop& desktop, Inner& inner, const PassSteps& steps) {
  // Settings that could not be read are tried again; until they read, nothing installs on the
  // defaults that stand in for them.
  const bool users = users_settings(desktop, inner);
  const Settings settings = inner.settings();
  const std::uint64_t now = inner.seams.now();
  const bool was_idle = idle(inner);
  const auto last_check = under_state_lock(inner, [](const State& state) { return state.last_check; });
  // Only the pass's own check leads to automatic updates; a refused or failed one ends that side.
  if (was_idle && check_due(settings.check_every_hours, last_check, now) && steps.check(desktop, inner) &&
      settings.auto_update && users) {
    update_automatically(desktop, inner, settings, steps);
  }
  daily_self_update(desktop, inner, settings, users, now, steps);
}

void scheduler_loop(Desktop& desktop, InnerRef inner, const PassSteps& steps) {
  inner->seams.sleep(std::chrono::seconds(kFirstPassDelay));
  for (;;) {
    scheduler_pass(desktop, *inner, steps);
    inner->seams.sleep(std::chrono::seconds(kPassInterval));
  }
}

}  // namespace loam_lib
