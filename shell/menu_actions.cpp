/*
 * Turns choices in the tray menu and clicks on the tray icon into calls on the desktop. A menu
 * choice either acts at once or goes to a named thread, whose body keeps its own InnerRef but
 * borrows the desktop, so the desktop must outlive it. A tray click asks the desktop whether the
 * popover is visible, and no flag is kept here. To show it, the icon's rectangle becomes physical
 * pixels first, since both the display lookup and the placement work in them.
 */
#include "shell/menu_actions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "shell/check_run.hpp"
#include "shell/config.hpp"
#include "shell/tray.hpp"
#include "shell/update_run.hpp"
#include "shell/windows.hpp"

namespace loam_lib {

std::int32_t to_pixel(double value) {
  using Limits = std::numeric_limits<std::int32_t>;
  // Both comparisons below are false for NaN, so without this it would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= Limits::min()) return Limits::min();
  if (rounded >= Limits::max()) return Limits::max();
  return static_cast<std::int32_t>(rounded);
}

PhysicalPosition popover_position(const IconRect& icon, double scale, const std::optional<Monitor>& monitor) {
  // The window's own scale may belong to another display: 2 there and 1 here makes the popover 380
  // pixels wide, not 760.
  if (monitor) scale = monitor->scale;
  const double margin = kPopoverMargin * scale;
  // An icon at 1000, 44 wide, at scale 2 gives 1000 + 22 - 380 = 642.
  double x = icon.x + icon.width / 2 - kPopoverWidth / 2 * scale;
  if (monitor) {
    // The right side first, so a work area narrower than the popover keeps its left edge in view.
    const double left = monitor->work_position.x;
    x = std::min(x, left + monitor->work_size.width - kPopoverWidth * scale - margin);
    x = std::max(x, left + margin);
  } else {
    x = std::max(x, margin);
  }
  // Nothing bounds y, so a tall popover may run past the bottom of the work area.
  const double y = icon.y + icon.height + kPopoverGap * scale;
  return {to_pixel(x), to_pixel(y)};
}

void check_now_thread(Desktop& desktop, Inner& inner) { (void)run_check(desktop, inner); }

// The ids are gathered on the new thread, so they reflect the reports when it runs, not when the
// item was chosen.
void update_all_thread(Desktop& desktop, Inner& inner) {
  (void)run_updates(desktop, inner, update_all_ids(inner), true);
}

namespace {

// Starts the thread of a menu action; when it cannot start, a notification tells the user why.
void start_menu_thread(Desktop& desktop, Inner& inner, std::string_view what, std::function<void()> body) {
  if (auto started = inner.seams.start_thread(what, std::move(body)); !started) {
    (void)desktop.notify(std::string(config::kProductName), started.error());
  }
}

}  // namespace

void on_menu(Desktop& desktop, const InnerRef& inner, const std::string& id) {
  if (id == "quit") {
    desktop.exit(0);
  } else if (id == "check") {
    start_menu_thread(desktop, *inner, "check now", [&desktop, inner] { check_now_thread(desktop, *inner); });
  } else if (id == "update_all") {
    start_menu_thread(desktop, *inner, "update all", [&desktop, inner] { update_all_thread(desktop, *inner); });
  } else if (const auto report_id = report_id_of(id)) {
    show_main_window(desktop);
    (void)desktop.emit("loam://select", nlohmann::json(std::string(*report_id)).dump());
  } else {
    // Any id not matched above ends here, so an unknown item still brings up the main window.
    show_main_window(desktop);
  }
}

void on_tray_icon_event(Desktop& desktop, Inner&, const TrayEvent& event) {
  // Acting on the release alone keeps a press and its release from toggling twice.
  if (event.kind != TrayEvent::Kind::click || event.button != MouseButton::left || event.state != ButtonState::up) {
    return;
  }
  const std::string label(config::kPopoverLabel);
  if (!desktop.has_window(label)) return;
  // A failed query counts as hidden, so the click goes on to show the popover.
  if (const auto visible = desktop.is_visible(label); visible && *visible) {
    (void)desktop.hide(label);
    return;
  }
  const double window_scale = desktop.scale_factor(label).value_or(kFallbackScale);
  const double to_physical = event.rect.logical ? window_scale : 1.0;
  const IconRect icon{event.rect.x * to_physical, event.rect.y * to_physical, event.rect.width * to_physical,
                      event.rect.height * to_physical};

  // The popover takes the scale of the display it opens on.
  std::optional<Monitor> monitor;
  const PhysicalPosition centre{to_pixel(icon.x + icon.width / 2), to_pixel(icon.y + icon.height / 2)};
  // A failed lookup and a point on no display both leave the monitor empty.
  if (auto found = desktop.monitor_at(centre); found && *found) monitor = std::move(**found);
  (void)desktop.set_position(label, popover_position(icon, window_scale, monitor));
  (void)desktop.show(label);
  (void)desktop.focus(label);
  (void)desktop.emit_to(label, "loam://popover-shown", "null");
}

}  // namespace loam_lib
