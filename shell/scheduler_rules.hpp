#pragma once
// The scheduler's decisions, apart from the thread that acts on them: when a scheduled check and
// the daily self-update check are due, the hours in which automatic updates may start, which
// pending reports are safe to install unattended, and the notification after an automatic run.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/check/report.hpp"
#include "core/settings.hpp"
#include "core/settings/choices.hpp"
#include "core/update/job.hpp"
#include "shell/update_run.hpp"

namespace loam_lib {

// Seconds from the scheduler thread's start to its first pass, and from the end of one pass to
// the start of the next.
inline constexpr std::uint64_t kFirstPassDelay = 30;
inline constexpr std::uint64_t kPassInterval = 60;
// At most one self-update check a day.
inline constexpr std::uint64_t kSelfCheckInterval = 86'400;

// Seconds from `since` to `now`; 0 when `since` is later (the clock was set back).
std::uint64_t seconds_since(std::uint64_t since, std::uint64_t now);

// A scheduled check is due every `every_hours` hours after the last check (at once without
// one); never when `every_hours` is 0.
bool check_due(std::uint32_t every_hours, std::optional<std::uint64_t> last_check, std::uint64_t now);

// The daily self-update check is due a day after the last one; without one, once the clock
// reads a day past 1970.
bool self_check_due(std::optional<std::uint64_t> last_self_check, std::uint64_t now);

// Whether automatic updates may start at this local hour. The window runs from `from` up to,
// not including, `to` (hours modulo 24, wrapping past midnight); equal ends, no window and an
// unknown hour set no limit.
bool update_hour_allowed(const std::optional<loam_core::settings::QuietHours>& window,
                         std::optional<std::uint8_t> hour);

// A download that by its name is an installer package, which always needs a password: the link,
// cut at its first "?" or "#", ends in ".pkg".
bool is_package_link(std::string_view url);

// One report chosen for an automatic run, with the version it offered when it was chosen.
struct AutoPick {
  std::string id;
  std::string bundle_id;
  std::string version;

  bool operator==(const AutoPick&) const = default;
};

// The pending reports that may be updated unattended, in their order: available, not held, no
// notice, not ignored, a Homebrew or download route, not a major update the user wants to be
// asked about, not running (with `autoSkipOpen`), not needing a password (with
// `autoNoPassword`), and not a version that already failed automatically. Asks the system
// whether an application runs and whether replacing it needs an administrator.
std::vector<AutoPick> pick_automatic(std::span<const loam_core::check::Report> pending,
                                     const loam_core::settings::Settings& settings,
                                     const std::map<std::string, std::string>& auto_failed);

// Records in `auto_failed`, from an update run's outcomes, the version each failed pick tried to install.
void record_failures(std::span<const AutoPick> picks, const Outcomes& outcomes,
                     std::map<std::string, std::string>& auto_failed);

// What to tell the user after an automatic run: the numbers updated and failed (hand-offs count
// in neither); none when both are 0.
std::optional<loam_core::settings::Notification> auto_update_notification(const Outcomes& outcomes);

// The notification that Loam is about to replace itself with `version`.
loam_core::settings::Notification self_install_notification(std::string_view version);

}  // namespace loam_lib
