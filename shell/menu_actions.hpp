#pragma once
// What the menu-bar icon's menu items and clicks do, and where the popover opens.
#include <cstdint>
#include <optional>
#include <string>

#include "shell/desktop/desktop.hpp"
#include "shell/inner.hpp"

namespace loam_lib {

// The popover's size and spacing in logical pixels.
inline constexpr double kPopoverWidth = 380;
inline constexpr double kPopoverMargin = 8;  // least distance to the work area's sides
inline constexpr double kPopoverGap = 6;     // below the icon
// The scale assumed when the popover window cannot tell its own.
inline constexpr double kFallbackScale = 2.0;

// Where the popover's top left corner goes, in physical pixels: centred under the icon (a
// rectangle in physical pixels), kPopoverGap below it, and at least kPopoverMargin inside the
// left and right sides of the work area of `monitor`, the one that holds the icon, at that
// monitor's scale. Without a known monitor, at `scale`, and only the screen's left edge (x = 0)
// bounds it.
//
//   popover_position({1000, 0, 44, 44}, 2.0, Monitor{.work_size = {2880, 1800}, .scale = 2})  // {642, 56}
//
PhysicalPosition popover_position(const IconRect& icon, double scale, const std::optional<Monitor>& monitor);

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
