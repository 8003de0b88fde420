#include "shell/tray.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/util/text.hpp"

namespace loam_lib {

namespace check = loam_core::check;

namespace {

constexpr std::string_view kAppPrefix = "app:";

// The pending reports by lower-cased application name (full Unicode lower-casing, compared
// bytewise; equal names stay in id order), without copying them. Call with the reports lock held.
std::vector<const check::Report*> pending_in_order(const Inner& inner, std::span<const std::string> ignored) {
  std::vector<std::pair<std::string, const check::Report*>> keys;
  for (const auto& [id, report] : inner.reports) {
    if (is_pending(report, ignored)) keys.emplace_back(loam_core::util::lower_case(report.app.name), &report);
  }
  std::ranges::stable_sort(keys, {}, &std::pair<std::string, const check::Report*>::first);
  std::vector<const check::Report*> pending;
  pending.reserve(keys.size());
  for (const auto& key : keys) pending.push_back(key.second);
  return pending;
}

// "Update All" takes no report with a notice, and no major update while the user wants to be
// asked about those.
bool in_update_all(const check::Report& report, bool ask_major) {
  return !report.notice && !(ask_major && report.major);
}

}  // namespace

bool is_pending(const check::Report& report, std::span<const std::string> ignored) {
  return report.status == check::Status::updateAvailable && !report.hold &&
         std::ranges::find(ignored, report.app.bundle_id) == ignored.end();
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
  const std::size_t n = std::max(facts.pending_count, facts.pending.size());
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
  std::lock_guard lock(reports_lock);
  std::vector<Report> pending;
  for (const auto* report : pending_in_order(*this, copy.ignored)) pending.push_back(*report);
  return pending;
}

std::vector<std::string> update_all_ids(Inner& inner) {
  const Settings copy = inner.settings();
  std::lock_guard lock(inner.reports_lock);
  std::vector<std::string> ids;
  for (const auto* report : pending_in_order(inner, copy.ignored)) {
    if (in_update_all(*report, copy.ask_major)) ids.push_back(report->id);
  }
  return ids;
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
  // Only the reports the menu lists are copied; the rest are counted where they lie.
  std::vector<Report> shown;
  std::size_t pending_count = 0;
  std::size_t update_all = 0;
  {
    std::lock_guard reports(inner.reports_lock);
    const auto pending = pending_in_order(inner, copy.ignored);
    pending_count = pending.size();
    for (const auto* report : pending) update_all += in_update_all(*report, copy.ask_major) ? 1 : 0;
    for (std::size_t i = 0; i < std::min(pending_count, kMenuApps); ++i) shown.push_back(*pending[i]);
  }
  const bool updating = inner.updating;
  const bool checking = inner.checking;
  const TrayLook look = tray_look({.pending = shown,
                                   .pending_count = pending_count,
                                   .update_all = update_all,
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
