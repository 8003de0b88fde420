/*
 * Checks the window rules against a fake desktop that records each call made to it. Window events
 * are fired through the desktop, so the tests see both the handler's answer and what the desktop
 * then does with it, such as destroying a window whose close was not prevented. Setup calls are
 * taken off the record before each check.
 */
#include "shell/windows.hpp"

#include <gtest/gtest.h>

#include "shell/app.hpp"
#include "shell/config.hpp"
#include "shell/testing/test_seams.hpp"

namespace loam_lib {
namespace {

using Kind = WindowEvent::Kind;
using Calls = std::vector<std::string>;

struct Case {
  const char* name;
  const char* label;
  WindowEvent event;
  bool menu_bar;
  // Whether the handler must have set prevent_close; hiding on focus loss needs no such answer.
  bool prevented;
  Calls calls;  // what the desktop was asked after the event
};

TEST(WindowEvents, FollowTheRulesOfEachWindow) {
  // The main window's close is tried with the menu-bar icon on and off, as that setting alone
  // decides between hiding and destroying.
  const Case cases[] = {
      {"popover close hides", "popover", {.kind = Kind::close_requested}, true, true,
       {"hide popover"}},
      {"popover focus loss hides", "popover", {.kind = Kind::focus_changed, .focused = false},
       true, false, {"hide popover"}},
      {"popover focus gain", "popover", {.kind = Kind::focus_changed, .focused = true}, true,
       false, {}},
      {"popover destroyed", "popover", {.kind = Kind::destroyed}, true, false, {}},
      {"main close with icon hides", "main", {.kind = Kind::close_requested}, true, true,
       {"hide main"}},
      {"main close without icon destroys", "main", {.kind = Kind::close_requested}, false, false,
       {"destroyed main"}},
      {"main focus loss", "main", {.kind = Kind::focus_changed, .focused = false}, true, false,
       {}},
      {"label compared exactly", "popover2", {.kind = Kind::focus_changed}, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ShellWorld world;
    auto inner = build_inner(world.test.seams());
    // Set before the event is fired, since the handler reads the settings at that moment.
    inner->stored_settings.menu_bar = c.menu_bar;
    auto& desktop = world.desktop;
    // Registers the handler under test, so that fire_window reaches it the way a real event would.
    ASSERT_TRUE(desktop.start({}, {.window_event = [&](const std::string& label,
                                                      WindowEvent& event) {
                                    on_window_event(desktop, *inner, label, event);
                                  }}));
    for (const auto& spec : {config::main_window(), config::popover_window()}) {
      ASSERT_TRUE(desktop.create_window(spec));
    }
    (void)desktop.create_window({.label = "popover2"});
    desktop.fail("hide");  // errors while hiding change nothing
    // Drops the calls made while creating the windows, so only those caused by the event are
    // compared.
    desktop.take_calls();
    EXPECT_EQ(desktop.fire_window(c.label, c.event).prevent_close, c.prevented);
    EXPECT_EQ(desktop.take_calls(), c.calls);
  }
}

TEST(RunEvents, DockClickBringsTheMainWindowForwardUntilItIsDestroyed) {
  testing::FakeDesktop desktop;
  ASSERT_TRUE(desktop.create_window(config::main_window()));
  ASSERT_TRUE(desktop.hide("main"));
  desktop.fail("show");  // each step runs even when the one before fails
  desktop.take_calls();

  // Neither event may cause a call, not even the question whether the window exists.
  on_run_event(desktop, RunEvent::ready);
  on_run_event(desktop, RunEvent::exit_requested);
  EXPECT_TRUE(desktop.take_calls().empty());

  on_run_event(desktop, RunEvent::reopen);
  EXPECT_EQ(desktop.take_calls(),
            (Calls{"has_window main", "show main", "unminimize main", "focus main"}));

  desktop.fire_window("main", {.kind = Kind::close_requested});  // no handler: it goes
  desktop.take_calls();
  on_run_event(desktop, RunEvent::reopen);
  // The window is gone, so the question is asked and nothing follows; a reopen does not create a
  // new one.
  EXPECT_EQ(desktop.take_calls(), (Calls{"has_window main"}));
}

}  // namespace
}  // namespace loam_lib
