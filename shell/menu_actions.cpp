#include "shell/menu_actions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace loam_lib {

std::int32_t to_pixel(double value) {
  using Limits = std::numeric_limits<std::int32_t>;
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= Limits::min()) return Limits::min();
  if (rounded >= Limits::max()) return Limits::max();
  return static_cast<std::int32_t>(rounded);
}

WindowPosition popover_position(const ScreenRect& icon, double scale, const std::optional<ScreenRect>& work_area) {
  const double margin = kPopoverMargin * scale;
  double x = icon.x + icon.width / 2 - kPopoverWidth / 2 * scale;
  if (work_area) {
    // The right side first, so a work area narrower than the popover keeps its left edge in view.
    x = std::min(x, work_area->x + work_area->width - kPopoverWidth * scale - margin);
    x = std::max(x, work_area->x + margin);
  } else {
    x = std::max(x, margin);
  }
  const double y = icon.y + icon.height + kPopoverGap * scale;
  return {to_pixel(x), to_pixel(y)};
}

}  // namespace loam_lib
