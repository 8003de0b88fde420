#pragma once
// The user's per-application choices turned into a report's hold, the choice of newly found
// updates to announce, the notification's wording, and the subsystem's clock.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/check/report.hpp"
#include "core/settings.hpp"
#include "core/settings/state.hpp"

namespace loam_core::settings {

// Sets the report's hold from the skipped, snoozed and pinned choices (first match in that
// order), working it out afresh; only an available update with a best finding can be held.
void apply_choices(check::Report& report, const Settings& settings, std::uint64_t now);

// The reports to announce, in the order given: available, not held, not ignored, with a best
// version not yet recorded in `notified`; records that version for each one returned.
std::vector<const check::Report*> fresh_updates(std::span<const check::Report> reports,
                                                const std::vector<std::string>& ignored,
                                                State& state);

struct Notification {
  std::string title;
  std::string body;

  bool operator==(const Notification&) const = default;
};

// The wording for the reports to announce; none when there is nothing to say.
std::optional<Notification> notification_text(std::span<const check::Report* const> reports);

// The wall clock in whole Unix seconds; 0 for a clock set before 1970.
std::uint64_t now_secs();

}  // namespace loam_core::settings
