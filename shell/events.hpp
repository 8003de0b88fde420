#pragma once
// The events the shell sends to the page: each one's name, its payload written once as
// compact JSON, and its target (every window, or the windows of one label).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/check/report.hpp"
#include "core/selfupdate.hpp"
#include "core/settings.hpp"
#include "core/update/job.hpp"
#include "core/util/result.hpp"
#include "shell/desktop/desktop.hpp"

namespace loam_lib {

using loam_core::Result;

struct Event {
  std::string_view name;                  // "loam://…"
  std::string payload;                    // JSON text
  std::optional<std::string_view> label;  // none: every window

  bool operator==(const Event&) const = default;
};

namespace events {

inline constexpr std::string_view kCheckStarted = "loam://check-started";
inline constexpr std::string_view kReport = "loam://report";
inline constexpr std::string_view kCheckFinished = "loam://check-finished";
inline constexpr std::string_view kUpdateStarted = "loam://update-started";
inline constexpr std::string_view kUpdate = "loam://update";
inline constexpr std::string_view kUpdateFinished = "loam://update-finished";
inline constexpr std::string_view kHistoryChanged = "loam://history-changed";
inline constexpr std::string_view kBackupsChanged = "loam://backups-changed";
inline constexpr std::string_view kSettingsChanged = "loam://settings-changed";
inline constexpr std::string_view kSaveFailed = "loam://save-failed";
inline constexpr std::string_view kSelfUpdate = "loam://self-update";
inline constexpr std::string_view kSelect = "loam://select";
inline constexpr std::string_view kPopoverShown = "loam://popover-shown";
inline constexpr std::string_view kNavigate = "loam://navigate";

// The applications a check found, in the scan's order; one whose paths are not UTF-8 is left out.
Event check_started(std::span<const loam_core::app::InstalledApp> apps);
// One report. Fails for a path that is not UTF-8.
Result<Event> report(const loam_core::check::Report& report);
// The check time, Unix seconds.
Event check_finished(std::uint64_t check_time);
// The report ids of a run's jobs, in job order.
Event update_started(std::span<const std::string> ids);
// One phase change of one job.
Event update(std::string_view id, const loam_core::update::Phase& phase);
Event update_finished();
Event history_changed();
// Backups were deleted on request: pages read them again.
Event backups_changed();
// The settings as now stored, in the form of the settings answer, after every change wherever it
// came from (a page, a choice, a roll-back, settings read again).
Event settings_changed(const loam_core::settings::Settings& settings);
// What could not be saved in the background (state, history) and why, for the pages to show.
Event save_failed(std::string_view message);
// Loam's newest release, or null when it is current.
Event self_update(const std::optional<loam_core::selfupdate::SelfUpdate>& status);
// The report id of the chosen menu item.
Event select(std::string_view report_id);
// To the popover only, after it was placed and shown.
Event popover_shown();
// To the main window only: the view to show, unchecked.
Event navigate(std::string_view view);

}  // namespace events

// Sends the event to its target. Delivery failures are answered for callers to drop.
Result<void> emit(Desktop& desktop, const Event& event);

// Sends "loam://report" with the report's JSON to every page; fails when the report cannot be
// written (a path that is not UTF-8), which every caller drops. Callable from any thread.
//
//   for (auto& report : changed) (void)emit_report(desktop, std::move(report));
Result<void> emit_report(Desktop& desktop, loam_core::check::Report report);

}  // namespace loam_lib
