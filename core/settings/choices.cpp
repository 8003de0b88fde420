/*
 * Applies the user's choices to check reports and turns what is left into a notification.
 * apply_choices sets or clears the hold on a report, fresh_updates passes over held reports, and
 * notification_text words the list it returns. The holds therefore have to be set before fresh
 * updates are picked.
 */
#include "core/settings/choices.hpp"

#include <algorithm>
#include <chrono>

#include "core/version.hpp"

namespace loam_core::settings {

void apply_choices(check::Report& report, const Settings& settings, std::uint64_t now) {
  // Cleared before any early return, so a hold from an earlier call does not outlive the choice
  // behind it. After that the first match wins: skipped, then snoozed, then pinned.
  report.hold.reset();
  if (report.status != check::Status::updateAvailable || !report.best) return;
  const auto& key = report.app.bundle_id;
  const auto& offer = report.best->version;

  if (auto skipped = settings.skipped.find(key);
      skipped != settings.skipped.end() && skipped->second == offer) {
    report.hold = check::hold::Skipped{skipped->second};
    return;
  }
  if (auto snoozed = settings.snoozed.find(key);
      snoozed != settings.snoozed.end() && snoozed->second > now) {
    report.hold = check::hold::Snoozed{snoozed->second};
    return;
  }
  if (auto pinned = settings.pinned.find(key); pinned != settings.pinned.end()) {
    // Pinned at 3, an offer with major 4 is held and one with major 3 is not. An offer whose major
    // version cannot be read is not held.
    if (auto major = version::major(offer); major && *major > pinned->second) {
      report.hold = check::hold::Pinned{pinned->second};
    }
  }
}

// The pointers lead into `reports`, which must outlive the result.
std::vector<const check::Report*> fresh_updates(std::span<const check::Report> reports,
                                                const std::vector<std::string>& ignored,
                                                State& state) {
  std::vector<const check::Report*> fresh;
  for (const auto& report : reports) {
    if (report.status != check::Status::updateAvailable || report.hold || !report.best) continue;
    const auto& id = report.app.bundle_id;
    if (std::find(ignored.begin(), ignored.end(), id) != ignored.end()) continue;
    const auto& offer = report.best->version;
    if (auto known = state.notified.find(id); known != state.notified.end() && known->second == offer) {
      continue;
    }
    // Recorded at once, so a second call with the same state leaves this offer out. Ignored and
    // held updates never get here and can still be announced later.
    state.notified.insert_or_assign(id, offer);
    fresh.push_back(&report);
  }
  return fresh;
}

std::optional<Notification> notification_text(std::span<const check::Report* const> reports) {
  const auto n = reports.size();
  if (n == 0) return std::nullopt;
  if (n == 1) {
    const auto& report = *reports.front();
    if (!report.best) return std::nullopt;
    return Notification{"Update available",
                        report.app.name + " " + report.best->version + " is available."};
  }
  const auto& first = reports[0]->app.name;
  const auto& second = reports[1]->app.name;
  std::string title = std::to_string(n) + " updates available";
  if (n == 2) return Notification{std::move(title), first + " and " + second + " have updates."};
  // Five reports give two names and "3 more".
  return Notification{std::move(title), first + ", " + second + " and " + std::to_string(n - 2) +
                                            " more have updates."};
}

std::uint64_t now_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives 0; a plain cast would wrap to a huge time and end every snooze.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace loam_core::settings
