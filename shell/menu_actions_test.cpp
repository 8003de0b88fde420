/*
 * Checks where the popover lands, how pixels round, and what menu choices and tray clicks make the
 * desktop do. The handler tests use a desktop that records its calls as strings; take_calls hands
 * over what was recorded and starts afresh, so setup calls are drained before the step under test.
 * Threads that a menu item starts are held until run_threads runs them by name, which lets a test
 * check the choice and the work apart.
 */
#include "shell/menu_actions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/testing/thread_starts.hpp"
#include "shell/testing/run_world.hpp"
#include "shell/testing/sample_reports.hpp"

namespace loam_lib {
namespace {

TEST(PopoverPosition, UnderTheIconInsideTheWorkArea) {
  // Monitors by their work areas and scales.
  const auto work_area = [](std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, double scale) {
    // The fields left out don't matter, as popover_position reads just the work area and the
    // scale.
    return Monitor{.work_position = {x, y}, .work_size = {width, height}, .scale = scale};
  };
  const Monitor laptop = work_area(0, 0, 2880, 1800, 2);
  const Monitor small = work_area(0, 0, 1440, 900, 1);
  // Its cases pass scale 2 while the monitor says 1, which shows that the monitor's scale wins.
  const Monitor external = work_area(2880, -200, 1920, 1080, 1);     // to its right, higher up
  const Monitor left_of_main = work_area(-1920, 0, 1920, 1080, 1);  // to the left of the main display
  struct Case {
    std::string what;
    IconRect icon;
    double scale;
    std::optional<Monitor> monitor;
    PhysicalPosition expected;
  };
  // Centred on the second monitor: x is 3800 + 11 - 190 = 3621 and y is -200 + 22 + 6 = -172. In
  // the narrow work area the right bound gives 300 - 380 - 8 = -88, then the left bound lifts that
  // to 8. At scale 1.5, x is 400 + 11.5 - 285 = 126.5, which rounds to 127, and y is 23 + 9 = 32.
  const Case cases[] = {
      {"scale 2, centred", {1000, 0, 44, 44}, 2, laptop, {642, 56}},
      {"scale 1, centred", {500, 0, 22, 22}, 1, small, {321, 28}},
      {"far left, scale 2", {4, 0, 44, 44}, 2, laptop, {16, 56}},
      {"far left, scale 1", {0, 0, 22, 22}, 1, small, {8, 28}},
      {"right edge, scale 2", {2800, 0, 44, 44}, 2, laptop, {2880 - 760 - 16, 56}},
      {"right edge, scale 1", {1420, 0, 22, 22}, 1, small, {1440 - 380 - 8, 28}},
      {"second monitor, centred", {3800, -200, 22, 22}, 2, external, {3621, -172}},
      {"second monitor, its left edge", {2884, -200, 22, 22}, 2, external, {2888, -172}},
      {"second monitor, its right edge", {4790, -200, 22, 22}, 2, external, {4800 - 388, -172}},
      {"monitor left of the main one", {-1900, 0, 22, 22}, 1, left_of_main, {-1912, 28}},
      {"work area narrower than the popover", {100, 0, 22, 22}, 1, work_area(0, 0, 300, 900, 1), {8, 28}},
      {"no monitor known, centred", {1000, 0, 44, 44}, 2, std::nullopt, {642, 56}},
      {"no monitor known, far left", {4, 0, 44, 44}, 2, std::nullopt, {16, 56}},
      {"no monitor known, right edge is not bounded", {2800, 0, 44, 44}, 2, std::nullopt, {2442, 56}},
      {"fractional scale rounds half away from zero", {400, 0, 23, 23}, 1.5, std::nullopt, {127, 32}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(popover_position(c.icon, c.scale, c.monitor), c.expected) << c.what;
  }
}

TEST(PopoverPosition, PixelsRoundAndSaturate) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::int32_t pixel;
  };
  // 2.5 and -2.5 tell rounding away from zero from rounding to even, which would give 2 and -2.
  const Case cases[] = {{2.5, 3},
                        {-2.5, -3},
                        {2.49, 2},
                        {1e12, std::numeric_limits<std::int32_t>::max()},
                        {-1e12, std::numeric_limits<std::int32_t>::min()},
                        {inf, std::numeric_limits<std::int32_t>::max()},
                        {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(to_pixel(c.value), c.pixel) << c.value;
}

// Drops the calls that merely ask the desktop something, so the expected lists hold the calls that
// change or tell something, still in order, and don't depend on how often a handler asks.
std::vector<std::string> without_queries(std::vector<std::string> calls) {
  std::erase_if(calls, [](const std::string& c) {
    return c.starts_with("has_window") || c.starts_with("is_visible") || c.starts_with("scale_factor") ||
           c.starts_with("monitor_at");
  });
  return calls;
}

TEST(OnMenu, EachItem) {
  struct Case {
    std::string id;
    std::vector<std::string> calls;
    std::vector<std::string> threads;
  };
  const std::vector<std::string> show_main{"show main", "unminimize main", "focus main"};
  // Takes the list by value, so show_main stays as it is for the rows after.
  auto plus = [](std::vector<std::string> calls, std::string more) {
    calls.push_back(std::move(more));
    return calls;
  };
  // The row with a path has a space in it, to show that the id after "app:" is passed on whole and
  // as a JSON string. "open" and "summary" have no branch of their own in on_menu and take the
  // last one.
  const Case cases[] = {
      {"quit", {"exit 0"}, {}},
      {"check", {}, {"check now"}},
      {"update_all", {}, {"update all"}},
      {"app:/Applications/Foo Bar.app", plus(show_main, "emit loam://select \"/Applications/Foo Bar.app\""), {}},
      {"open", show_main, {}},
      {"summary", show_main, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A new world for each row keeps calls and started threads of one item out of the next.
    testing::RunWorld w;
    (void)w.desktop.create_window(WindowSpec{.label = "main", .visible = false});
    (void)w.desktop.take_calls();
    on_menu(w.desktop, w.inner, c.id);
    EXPECT_EQ(without_queries(w.desktop.take_calls()), c.calls);
    // The threads are not run here, so this checks just that the right one was asked for.
    EXPECT_EQ(w.test.started(), c.threads);
  }
}

TEST(OnMenu, TheThreadsRunACheckAndUpdateAll) {
  testing::RunWorld w;
  auto pending = testing::sample_report("Site");
  pending.install = loam_core::check::install::Website{"https://example.com/site"};
  auto with_notice = testing::sample_report("Vendor");
  with_notice.notice = loam_core::check::notice::Vendor{"Updater"};
  // Both reports are stored, but the update below names Site alone: the one with a vendor notice
  // is not among the ids that Update All takes.
  for (const auto& r : {pending, with_notice}) w.inner->reports.emplace(r.id, r);

  on_menu(w.desktop, w.inner, "update_all");
  EXPECT_EQ(w.test.run_threads("update all"), 1);
  const auto events = w.take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "loam://update-started [\"/Applications/Site.app\"]");

  on_menu(w.desktop, w.inner, "check");
  EXPECT_EQ(w.test.run_threads("check now"), 1);
  EXPECT_EQ(w.take_event_names(), (std::vector<std::string>{"loam://check-started", "loam://check-finished"}));
  // The check replaces the stored reports with what its scan found, so the two put in above are
  // gone.
  EXPECT_TRUE(w.inner->reports.empty()) << "the scan found nothing";
}

// Without a thread to spare, "Check Now" and "Update All" tell the user why nothing happens;
// once threads are there again the same item does its work.
TEST(OnMenu, AnItemWhoseThreadCannotStartNotifiesAndTheNextOneRuns) {
  struct Case {
    std::string id;
    std::string thread;
    std::string first_event;
  };
  const Case cases[] = {
      {"check", "check now", "loam://check-started []"},
      {"update_all", "update all", "loam://update-started [\"/Applications/Site.app\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Declared before the world, whose start_thread refers to it, so that it outlives that
    // function.
    std::atomic<bool> threads_left{false};
    testing::RunWorld w([&](Seams& seams) {
      // The captures are evaluated before the assignment, so held is the world's own starter and
      // not this lambda. While threads_left is false the call goes to refusing, a start_detached
      // whose thread starts fail, so the error comes from the real path; afterwards held takes
      // over and run_threads can run the body.
      seams.start_thread = [&, held = seams.start_thread, refusing = start_detached(
                                                             loam_core::testing::starting_while(threads_left))](
                               std::string_view what, std::function<void()> body) {
        return threads_left ? held(what, std::move(body)) : refusing(what, std::move(body));
      };
    });
    auto pending = testing::sample_report("Site");
    pending.install = loam_core::check::install::Website{"https://example.com/site"};
    w.inner->reports.emplace(pending.id, pending);

    on_menu(w.desktop, w.inner, c.id);
    // This list is not filtered: the notification, with the start error as its text, is the single
    // call the desktop gets.
    EXPECT_EQ(w.desktop.take_calls(),
              (std::vector<std::string>{std::string("notify Loam | ") + loam_core::testing::kNoThread}));
    // The body never ran, so neither flag may be set; the second choice below needs them clear.
    EXPECT_FALSE(w.inner->checking.load());
    EXPECT_FALSE(w.inner->updating.load());

    threads_left = true;
    on_menu(w.desktop, w.inner, c.id);
    // Exactly one thread is run, so the refused start left none behind to run as well.
    EXPECT_EQ(w.test.run_threads(c.thread), 1);
    const auto events = w.take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), c.first_event);
  }
}

TEST(OnTrayIconEvent, LeftClickTogglesThePopoverUnderTheIcon) {
  testing::RunWorld w;
  (void)w.desktop.create_window(WindowSpec{.label = "popover", .visible = false});
  // The work areas begin 50 and 25 pixels down, yet the expected y values are 56 and 28: y follows
  // the icon's rectangle and ignores the top of the work area.
  w.desktop.set_monitors({Monitor{.position = {0, 0}, .size = {2880, 1800}, .work_position = {0, 50},
                                  .work_size = {2880, 1750}, .scale = 2},
                          Monitor{.position = {2880, 0}, .size = {1920, 1080}, .work_position = {2880, 25},
                                  .work_size = {1920, 1055}, .scale = 1}});
  (void)w.desktop.take_calls();
  auto click = [](IconRect rect, MouseButton button = MouseButton::left, ButtonState state = ButtonState::up,
                  TrayEvent::Kind kind = TrayEvent::Kind::click) {
    return TrayEvent{.kind = kind, .button = button, .state = state, .rect = rect};
  };
  // The position comes before the show, so the popover doesn't appear at its old place first, and
  // the page is told last.
  const auto shown = [](std::string position) {
    return std::vector<std::string>{"set_position popover " + position, "show popover", "focus popover",
                                    "emit_to popover loam://popover-shown null"};
  };
  struct Case {
    std::string what;
    TrayEvent event;
    std::vector<std::string> calls;
  };
  // The rows share one world and run in order, each starting from the visibility the one before
  // left, so they can't be reordered or dropped singly. The first three leave the popover hidden.
  // On the second display, 4770 + 11 - 190 = 4591 is pulled back to 4800 - 380 - 8 = 4412. The
  // logical rectangle doubles to 1000 and 44, which gives the same place as the first click.
  const Case cases[] = {
      {"right click", click({1000, 0, 44, 44}, MouseButton::right), {}},
      {"button down", click({1000, 0, 44, 44}, MouseButton::left, ButtonState::down), {}},
      {"double click", click({1000, 0, 44, 44}, MouseButton::left, ButtonState::up, TrayEvent::Kind::double_click), {}},
      {"left click shows it", click({1000, 0, 44, 44}), shown("642,56")},
      {"the next hides it", click({1000, 0, 44, 44}), {"hide popover"}},
      {"right edge of the second display", click({4770, 0, 22, 22}), shown("4412,28")},
      {"hidden again", click({4770, 0, 22, 22}), {"hide popover"}},
      {"logical rectangle at the window's scale", click({500, 0, 22, 22, true}), shown("642,56")},
  };
  for (const auto& c : cases) {
    on_tray_icon_event(w.desktop, *w.inner, c.event);
    EXPECT_EQ(without_queries(w.desktop.take_calls()), c.calls) << c.what;
  }

  // Without a known display or scale: the fallback scale and only the left edge.
  w.desktop.set_monitors({});
  (void)w.desktop.hide("popover");
  w.desktop.fail("scale_factor");
  (void)w.desktop.take_calls();
  // The last row left the popover shown, so without the hide above this click would hide it. With
  // scale 2 assumed, x is 0 + 22 - 380 = -358, raised to the margin of 16, and y is 44 + 12 = 56.
  on_tray_icon_event(w.desktop, *w.inner, click({0, 0, 44, 44}));
  EXPECT_EQ(without_queries(w.desktop.take_calls()), shown("16,56"));
}

}  // namespace
}  // namespace loam_lib
