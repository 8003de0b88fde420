#pragma once
// The menu-bar icon: which reports it counts as waiting, which of them "Update All" takes, and
// the visibility, title, tooltip and menu it shows, worked out as a value before it is put on
// the icon.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/check/report.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/inner.hpp"

namespace loam_lib {

// Application items shown in the menu before the "and N more" line.
inline constexpr std::size_t kMenuApps = 8;

// An available update that nothing holds back and whose application is not ignored.
bool is_pending(const loam_core::check::Report& report, std::span<const std::string> ignored);

// "1 update available", "{n} updates available", "Checking for updates…" or
// "Everything is up to date".
std::string status_text(std::size_t pending, bool checking);

// Everything the icon shows.
struct TrayLook {
  bool visible = true;
  std::optional<std::string> title{};  // the number of pending updates; none for 0
  std::string tooltip{};
  Menu menu{};

  bool operator==(const TrayLook&) const = default;
};

// What the flags and reports of the moment look like on the icon. `pending` in menu order: all
// the pending reports, or only the first of them with `pending_count` telling how many there are.
struct TrayFacts {
  std::span<const loam_core::check::Report> pending{};
  std::size_t pending_count = 0;
  std::size_t update_all = 0;  // how many ids "Update All" would take
  bool menu_bar = true;
  bool checking = false;
  bool updating = false;
};
TrayLook tray_look(const TrayFacts& facts);

// "    {name}  {installed} → {offered}"
std::string app_line(const loam_core::check::Report& report);

// The menu id of a report's line, and the report id in such a menu id (none for other ids).
std::string app_item_id(std::string_view report_id);
std::optional<std::string_view> report_id_of(std::string_view menu_id);

// The report ids that "Update All" takes.
std::vector<std::string> update_all_ids(Inner& inner);

// Rebuilds the icon from the stored reports, settings and busy flags. Never fails.
void refresh_tray(Desktop& desktop, Inner& inner);

}  // namespace loam_lib
