/*
 * Collects the phases of update jobs into one list under a mutex, through the callback from
 * sink(). Queries copy the matching phases out while holding the lock, so a test can examine them
 * while other threads still report.
 */
#include "core/testing/phase_recorder.hpp"

#include <algorithm>

namespace loam_core::testing {

namespace phase = update::phase;

std::string describe(const update::Phase& phase) {
  const std::string name(update::name(phase));
  // Before :: only namespaces and types are looked up, so phase::Done means the alias although the
  // parameter is also called phase.
  if (const auto* done = std::get_if<phase::Done>(&phase)) return name + ": " + done->version;
  if (const auto* failed = std::get_if<phase::Failed>(&phase)) return name + ": " + failed->message;
  if (const auto* handoff = std::get_if<phase::Handoff>(&phase)) return name + ": " + handoff->message;
  if (const auto* waiting = std::get_if<phase::Waiting>(&phase)) return name + ": " + waiting->message;
  return name;
}

update::Progress PhaseRecorder::sink() {
  // The callback keeps a pointer to this recorder, which must outlive each run that holds it.
  return [this](std::string id, update::Phase phase) {
    const std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(id), std::move(phase));
  };
}

void PhaseRecorder::clear() {
  const std::lock_guard lock(mutex_);
  events_.clear();
}

std::size_t PhaseRecorder::size() const {
  const std::lock_guard lock(mutex_);
  return events_.size();
}

std::vector<update::Phase> PhaseRecorder::of(std::string_view id) const {
  const std::lock_guard lock(mutex_);
  std::vector<update::Phase> phases;
  for (const auto& [job, phase] : events_) {
    if (job == id) phases.push_back(phase);
  }
  return phases;
}

std::vector<std::string> PhaseRecorder::names(std::string_view id) const {
  std::vector<std::string> names;
  // of() takes the lock itself; holding it here too would lock a non-recursive mutex twice.
  for (const auto& phase : of(id)) names.emplace_back(update::name(phase));
  return names;
}

update::Phase PhaseRecorder::final_of(std::string_view id) const {
  const auto phases = of(id);
  EXPECT_EQ(std::ranges::count_if(phases, update::is_final), 1) << id;
  // EXPECT_EQ records a failure but does not return, so the empty list must be caught before
  // back().
  if (phases.empty()) {
    ADD_FAILURE() << "no phase for " << id;
    return {};
  }
  EXPECT_TRUE(update::is_final(phases.back())) << id;
  return phases.back();
}

}  // namespace loam_core::testing
