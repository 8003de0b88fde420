/*
 * Works out what a scheduler pass may do from the settings, stored times and clock reading handed
 * to it. The due and hour tests gate a pass; pick_automatic then narrows the pending reports, and
 * its picks go to record_failures together with the outcomes of the run. What is recorded there
 * makes the next pick_automatic turn the same version away until a different one is offered.
 * Nothing here takes a lock, so a caller that shares the map of failures must guard it.
 */
#include "shell/scheduler_rules.hpp"

#include <algorithm>
#include <variant>

#include "core/macos.hpp"
#include "core/update/run.hpp"

namespace loam_lib {

namespace check = loam_core::check;
namespace install = loam_core::check::install;
namespace phase = loam_core::update::phase;

// The values are unsigned: without the test, a clock set back would wrap to a huge number and make
// every check due at once.
std::uint64_t seconds_since(std::uint64_t since, std::uint64_t now) { return since > now ? 0 : now - since; }

bool check_due(std::uint32_t every_hours, std::optional<std::uint64_t> last_check, std::uint64_t now) {
  if (every_hours == 0) return false;
  // Widened before multiplying, because 32 bits overflow above about 1.19 million hours.
  return !last_check || seconds_since(*last_check, now) >= std::uint64_t{every_hours} * 3600;
}

bool self_check_due(std::optional<std::uint64_t> last_self_check, std::uint64_t now) {
  const std::uint64_t elapsed = last_self_check ? seconds_since(*last_self_check, now) : now;
  return elapsed >= kSelfCheckInterval;
}

bool update_hour_allowed(const std::optional<loam_core::settings::QuietHours>& window,
                         std::optional<std::uint8_t> hour) {
  if (!window || !hour) return true;
  // Ends of 24 or more are folded first, so 24 to 0 becomes 0 to 0 and sets no limit.
  const unsigned from = window->from % 24;
  const unsigned to = window->to % 24;
  if (from == to) return true;
  if (from < to) return from <= *hour && *hour < to;
  // The window passes midnight, so either side will do: with 22 to 6, hour 23 meets the first
  // test, 5 the second and 12 neither.
  return *hour >= from || *hour < to;
}

bool is_package_link(std::string_view url) {
  return url.substr(0, url.find_first_of("?#")).ends_with(".pkg");
}

namespace {

// Whether installing this route would need an administrator password.
bool needs_password(const check::Report& report) {
  // Other routes have no link to judge, so for Homebrew only the application's path decides.
  if (const auto* download = std::get_if<install::Download>(&report.install)) {
    if (is_package_link(download->url)) return true;
  }
  return loam_core::update::needs_admin(report.app.path);
}

bool failed_before(const check::Report& report, const std::map<std::string, std::string>& auto_failed) {
  if (!report.best) return false;
  const auto entry = auto_failed.find(report.app.bundle_id);
  return entry != auto_failed.end() && entry->second == report.best->version;
}

bool is_automatic_route(const check::Install& route) {
  return std::holds_alternative<install::Homebrew>(route) || std::holds_alternative<install::Download>(route);
}

}  // namespace

std::vector<AutoPick> pick_automatic(std::span<const check::Report> pending,
                                     const loam_core::settings::Settings& settings,
                                     const std::map<std::string, std::string>& auto_failed) {
  std::vector<AutoPick> picks;
  for (const auto& report : pending) {
    // The order matters for cost: the tests on plain data come first, so a report they turn away
    // never leads to the system being asked whether the application runs or who may replace it.
    if (report.status != check::Status::updateAvailable || report.hold || report.notice) continue;
    if (std::ranges::find(settings.ignored, report.app.bundle_id) != settings.ignored.end()) continue;
    if (!is_automatic_route(report.install)) continue;
    if (settings.ask_major && report.major) continue;
    if (settings.auto_skip_open && loam_core::macos::is_running(report.app.path)) continue;
    if (settings.auto_no_password && needs_password(report)) continue;
    if (failed_before(report, auto_failed)) continue;
    picks.push_back({report.id, report.app.bundle_id, report.best ? report.best->version : std::string()});
  }
  return picks;
}

void record_failures(std::span<const AutoPick> picks, const Outcomes& outcomes,
                     std::map<std::string, std::string>& auto_failed) {
  for (const auto& [id, final_phase] : outcomes) {
    if (!std::holds_alternative<phase::Failed>(final_phase)) continue;
    // Outcomes may come in another order than the picks, so they are matched by id, and those that
    // were not picked are passed over. Each bundle id keeps one version, the latest to fail.
    const auto pick = std::ranges::find(picks, id, &AutoPick::id);
    if (pick != picks.end()) auto_failed[pick->bundle_id] = pick->version;
  }
}

std::optional<loam_core::settings::Notification> auto_update_notification(const Outcomes& outcomes) {
  // The argument serves only for its type; its value is never looked at.
  const auto count = [&](auto kind) {
    return std::ranges::count_if(outcomes, [](const auto& outcome) {
      return std::holds_alternative<decltype(kind)>(outcome.second);
    });
  };
  const auto updated = count(phase::Done{});
  const auto failed = count(phase::Failed{});
  if (updated + failed == 0) return std::nullopt;
  if (failed > 0) {
    return loam_core::settings::Notification{
        "Loam", "Updated " + std::to_string(updated) + "; " + std::to_string(failed) +
                    " need you. See History in Loam."};
  }
  return loam_core::settings::Notification{
      "Loam", "Updated " + std::to_string(updated) + " app" + (updated == 1 ? "" : "s") + "."};
}

loam_core::settings::Notification self_install_notification(std::string_view version) {
  return {"Loam", "Updating Loam to " + std::string(version) + "."};
}

}  // namespace loam_lib
