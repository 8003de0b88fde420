#include "shell/menu_actions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace loam_lib {
namespace {

TEST(PopoverPosition, UnderTheIconInsideTheWorkArea) {
  const ScreenRect laptop{0, 0, 2880, 1800};            // scale 2
  const ScreenRect external{2880, -200, 1920, 1080};    // to its right, scale 1, higher up
  const ScreenRect left_of_main{-1920, 0, 1920, 1080};  // to the left of the main display
  struct Case {
    std::string what;
    ScreenRect icon;
    double scale;
    std::optional<ScreenRect> work_area;
    WindowPosition expected;
  };
  const Case cases[] = {
      {"scale 2, centred", {1000, 0, 44, 44}, 2, laptop, {642, 56}},
      {"scale 1, centred", {500, 0, 22, 22}, 1, ScreenRect{0, 0, 1440, 900}, {321, 28}},
      {"far left, scale 2", {4, 0, 44, 44}, 2, laptop, {16, 56}},
      {"far left, scale 1", {0, 0, 22, 22}, 1, ScreenRect{0, 0, 1440, 900}, {8, 28}},
      {"right edge, scale 2", {2800, 0, 44, 44}, 2, laptop, {2880 - 760 - 16, 56}},
      {"right edge, scale 1", {1420, 0, 22, 22}, 1, ScreenRect{0, 0, 1440, 900}, {1440 - 380 - 8, 28}},
      {"second monitor, centred", {3800, -200, 22, 22}, 1, external, {3621, -172}},
      {"second monitor, its left edge", {2884, -200, 22, 22}, 1, external, {2888, -172}},
      {"second monitor, its right edge", {4790, -200, 22, 22}, 1, external, {4800 - 388, -172}},
      {"monitor left of the main one", {-1900, 0, 22, 22}, 1, left_of_main, {-1912, 28}},
      {"work area narrower than the popover", {100, 0, 22, 22}, 1, ScreenRect{0, 0, 300, 900}, {8, 28}},
      {"no monitor known: spec formula", {1000, 0, 44, 44}, 2, std::nullopt, {642, 56}},
      {"no monitor known, far left", {4, 0, 44, 44}, 2, std::nullopt, {16, 56}},
      {"no monitor known, right edge is not bounded", {2800, 0, 44, 44}, 2, std::nullopt, {2442, 56}},
      {"fractional scale rounds half away from zero", {400, 0, 23, 23}, 1.5, std::nullopt, {127, 32}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(popover_position(c.icon, c.scale, c.work_area), c.expected) << c.what;
  }
}

TEST(PopoverPosition, PixelsRoundAndSaturate) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::int32_t pixel;
  };
  const Case cases[] = {{2.5, 3},
                        {-2.5, -3},
                        {2.49, 2},
                        {1e12, std::numeric_limits<std::int32_t>::max()},
                        {-1e12, std::numeric_limits<std::int32_t>::min()},
                        {inf, std::numeric_limits<std::int32_t>::max()},
                        {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(to_pixel(c.value), c.pixel) << c.value;
}

}  // namespace
}  // namespace loam_lib
