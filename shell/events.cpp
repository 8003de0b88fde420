/*
 * Builds the events the pages receive and hands them to the desktop. A builder pairs a constant
 * name with a payload that is already JSON text, so sending needs no further conversion. Name and
 * label are views of constants while the payload is owned, so an event can outlive the arguments
 * it was built from. emit picks the delivery by the label, and emit_report chains building and
 * sending, stopping before any delivery when the report can't be written.
 */
#include "shell/events.hpp"

#include <nlohmann/json.hpp>

#include "core/app_text.hpp"

namespace loam_lib::events {
namespace {

using loam_core::check::dump_compact;
using nlohmann::ordered_json;

constexpr std::string_view kMain = "main";
constexpr std::string_view kPopover = "popover";

Event to_all(std::string_view name, const ordered_json& payload) { return {name, dump_compact(payload), {}}; }

}  // namespace

Event check_started(std::span<const loam_core::app::InstalledApp> apps) {
  // Written straight to text: a check announces hundreds of applications.
  std::string list;
  // A starting size of 512 bytes per application saves most regrowth; the string still grows when
  // the JSON is longer.
  list.reserve(apps.size() * 512);
  loam_core::util::JsonText j(list);
  j.begin_array();
  for (const auto& app : apps) {
    // Skipping here keeps one unwritable path from costing the pages the whole list, whereas
    // report() has nothing else to send and fails.
    if (loam_core::app::has_utf8_paths(app)) loam_core::app::write_json(j, app);
  }
  j.end_array();
  return {kCheckStarted, std::move(list), {}};
}

Result<Event> report(const loam_core::check::Report& report) {
  auto text = loam_core::check::to_json_text(report);
  if (!text) return loam_core::fail(std::move(text.error()));
  return Event{kReport, std::move(*text), {}};
}

// Decimal digits are already a valid JSON number, so no JSON value is built.
Event check_finished(std::uint64_t check_time) { return {kCheckFinished, std::to_string(check_time), {}}; }

Event update_started(std::span<const std::string> ids) {
  return to_all(kUpdateStarted, ordered_json(std::vector<std::string>(ids.begin(), ids.end())));
}

Event update(std::string_view id, const loam_core::update::Phase& phase) {
  return to_all(kUpdate, loam_core::update::to_json(id, phase));
}

// The payload must be JSON even when there is nothing to tell, hence the text null and not an
// empty string.
Event update_finished() { return {kUpdateFinished, "null", {}}; }

Event history_changed() { return {kHistoryChanged, "null", {}}; }

Event backups_changed() { return {kBackupsChanged, "null", {}}; }

Event settings_changed(const loam_core::settings::Settings& settings) {
  return {kSettingsChanged, loam_core::settings::to_json(settings), {}};
}

// Wrapping the text in a JSON value quotes and escapes it.
Event save_failed(std::string_view message) { return to_all(kSaveFailed, ordered_json(message)); }

Event self_update(const std::optional<loam_core::selfupdate::SelfUpdate>& status) {
  return to_all(kSelfUpdate, loam_core::selfupdate::to_json(status));
}

Event select(std::string_view report_id) { return to_all(kSelect, ordered_json(report_id)); }

Event popover_shown() { return {kPopoverShown, "null", kPopover}; }

Event navigate(std::string_view view) { return {kNavigate, dump_compact(ordered_json(view)), kMain}; }

}  // namespace loam_lib::events

namespace loam_lib {

Result<void> emit(Desktop& desktop, const Event& event) {
  const std::string name(event.name);
  if (event.label) return desktop.emit_to(std::string(*event.label), name, event.payload);
  return desktop.emit(name, event.payload);
}

Result<void> emit_report(Desktop& desktop, loam_core::check::Report report) {
  auto event = events::report(report);
  if (!event) return loam_core::fail(std::move(event.error()));
  return emit(desktop, *event);
}

}  // namespace loam_lib
