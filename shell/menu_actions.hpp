#pragma once
// What the menu-bar icon's menu items and clicks do, and where the popover opens.
#include <cstdint>
#include <optional>
#include <string>

#include "shell/desktop/desktop.hpp"
#include "shell/inner.hpp"

namespace loam_lib {

// A rectangle on screen in physical pixels.
struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const ScreenRect&) const = default;
};

struct WindowPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;

  bool operator==(const WindowPosition&) const = default;
};

// The popover's size and spacing in logical pixels.
inline constexpr double kPopoverWidth = 380;
inline constexpr double kPopoverMargin = 8;  // least distance to the work area's sides
inline constexpr double kPopoverGap = 6;     // below the icon
// The scale assumed when the popover window cannot tell its own.
inline constexpr double kFallbackScale = 2.0;

// Where the popover's top left corner goes, in physical pixels at `scale`: centred under the
// icon, kPopoverGap below it, and at least kPopoverMargin inside the left and right sides of
// the work area of the monitor that holds the icon. Without a known monitor only the screen's
// left edge (x = 0) bounds it.
//
//   popover_position({1000, 0, 44, 44}, 2.0, ScreenRect{0, 0, 2880, 1800})  // {642, 56}
//
WindowPosition popover_position(const ScreenRect& icon, double scale, const std::optional<ScreenRect>& work_area);

// Rounds half away from zero into a 32-bit pixel coordinate, saturating; not a number gives 0.
std::int32_t to_pixel(double value);

// The bodies of the threads that "Check Now" and "Update All" start; both drop the result.
void check_now_thread(Desktop& desktop, Inner& inner);
void update_all_thread(Desktop& desktop, Inner& inner);

// A menu item was chosen. Runs on the main thread; runs go to threads of their own.
void on_menu(Desktop& desktop, const InnerRef& inner, const std::string& id);

// The icon was clicked: a left click toggles the popover under the icon.
void on_tray_icon_event(Desktop& desktop, Inner& inner, const TrayEvent& event);

}  // namespace loam_lib
