#include "shell/tray.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace loam_lib {

namespace check = loam_core::check;

namespace {

constexpr std::string_view kAppPrefix = "app:";

std::string lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

bool is_pending(const check::Report& report, std::span<const std::string> ignored) {
  return report.status == check::Status::updateAvailable && !report.hold &&
         std::ranges::find(ignored, report.app.bundle_id) == ignored.end();
}

void sort_by_name(std::vector<check::Report>& reports) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(reports.size());
  for (std::size_t i = 0; i < reports.size(); ++i) keys.emplace_back(lower(reports[i].app.name), i);
  std::ranges::stable_sort(keys, {}, &std::pair<std::string, std::size_t>::first);
  std::vector<check::Report> sorted;
  sorted.reserve(reports.size());
  for (const auto& key : keys) sorted.push_back(std::move(reports[key.second]));
  reports = std::move(sorted);
}

std::vector<std::string> update_all_of(std::span<const check::Report> pending, bool ask_major) {
  std::vector<std::string> ids;
  for (const auto& report : pending) {
    if (report.notice || (ask_major && report.major)) continue;
    ids.push_back(report.id);
  }
  return ids;
}

std::string status_text(std::size_t pending, bool checking) {
  if (pending == 1) return "1 update available";
  if (pending >= 2) return std::to_string(pending) + " updates available";
  return checking ? "Checking for updates…" : "Everything is up to date";
}

std::string app_line(const check::Report& report) {
  return "    " + report.app.name + "  " + report.app.version + " → " +
         (report.best ? report.best->version : std::string());
}

std::string app_item_id(std::string_view report_id) { return std::string(kAppPrefix) + std::string(report_id); }

std::optional<std::string_view> report_id_of(std::string_view menu_id) {
  if (!menu_id.starts_with(kAppPrefix)) return std::nullopt;
  return menu_id.substr(kAppPrefix.size());
}

TrayLook tray_look(const TrayFacts& facts) {
  const std::size_t n = facts.pending.size();
  const std::string status = status_text(n, facts.checking);
  TrayLook look;
  look.visible = facts.menu_bar;
  if (n > 0) look.title = std::to_string(n);
  look.tooltip = "Loam — " + status;

  auto& menu = look.menu;
  menu.push_back({.id = "summary", .text = status, .enabled = false});
  for (const auto& report : facts.pending.first(std::min(n, kMenuApps))) {
    menu.push_back({.id = app_item_id(report.id), .text = app_line(report)});
  }
  if (n > kMenuApps) menu.push_back({.id = "open", .text = "    and " + std::to_string(n - kMenuApps) + " more…"});
  menu.push_back(MenuItem::line());
  menu.push_back({.id = "update_all",
                  .text = facts.updating ? "Updating…" : "Update All (" + std::to_string(facts.update_all) + ")",
                  .enabled = !facts.updating && facts.update_all > 0,
                  .accelerator = "CmdOrCtrl+U"});
  menu.push_back({.id = "check",
                  .text = facts.checking ? "Checking…" : "Check Now",
                  .enabled = !facts.checking && !facts.updating,
                  .accelerator = "CmdOrCtrl+R"});
  menu.push_back(MenuItem::line());
  menu.push_back({.id = "open", .text = "Open Loam"});
  menu.push_back({.id = "quit", .text = "Quit Loam", .accelerator = "CmdOrCtrl+Q"});
  return look;
}

std::vector<Report> Inner::pending() const {
  const Settings copy = settings();
  std::vector<Report> pending;
  {
    std::lock_guard lock(reports_lock);
    for (const auto& [id, report] : reports) {
      if (is_pending(report, copy.ignored)) pending.push_back(report);
    }
  }
  sort_by_name(pending);
  return pending;
}

std::vector<std::string> update_all_ids(Inner& inner) {
  const bool ask_major = inner.settings().ask_major;
  return update_all_of(inner.pending(), ask_major);
}

void refresh_tray(Desktop& desktop, Inner& inner) {
  // Worked out and put on the icon under one lock, so refreshes from several threads cannot
  // overtake one another and the last one shows the state it read last. The desktop's icon
  // operations hand their work to the main thread without waiting for it, so holding the lock
  // across them cannot stall the main thread, which refreshes too.
  std::lock_guard lock(inner.tray_lock);
  if (!inner.tray) return;
  const std::string& id = *inner.tray;
  const Settings copy = inner.settings();
  const auto pending = inner.pending();
  const bool updating = inner.updating;
  const bool checking = inner.checking;
  const TrayLook look = tray_look({.pending = pending,
                                   .update_all = update_all_of(pending, copy.ask_major).size(),
                                   .menu_bar = copy.menu_bar,
                                   .checking = checking,
                                   .updating = updating});
  inner.seams.checkpoint("refresh tray");
  (void)desktop.set_tray_visible(id, look.visible);
  (void)desktop.set_tray_title(id, look.title);
  (void)desktop.set_tray_tooltip(id, look.tooltip);
  (void)desktop.set_tray_menu(id, look.menu);
}

}  // namespace loam_lib
