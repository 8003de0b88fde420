/*
 * Tests the recording desktop that stands in for a real one: injected failures and the call log,
 * command replies, the end of the event loop, and the lookup of a display by point. Each test
 * makes its own desktop, so no state passes between them.
 */
#include "shell/testing/fake_desktop.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace loam_lib {
namespace {

using loam_lib::testing::FakeDesktop;

TEST(FakeDesktop, FailsWhatItIsToldAndStillRecordsIt) {
  FakeDesktop desktop;
  ASSERT_TRUE(desktop.create_window({.label = "main", .visible = false}));
  desktop.fail("show", "no display");
  auto shown = desktop.show("main");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "no display");
  // The failed show must leave the window's state as it was, even though the call is logged.
  EXPECT_FALSE(desktop.window("main")->visible);
  desktop.succeed("show");
  EXPECT_TRUE(desktop.show("main"));
  EXPECT_FALSE(desktop.hide("gone")) << "a missing window is an error";
  // Both calls of show appear, failed or not, and so does the hide of a missing window; fail and
  // succeed leave no entry.
  EXPECT_EQ(desktop.take_calls(),
            (std::vector<std::string>{
                "create_window " + FakeDesktop::describe({.label = "main", .visible = false}),
                "show main", "show main", "hide gone"}));
}

TEST(FakeDesktop, CommandsAnswerOnceAndUnknownNamesAreRejected) {
  FakeDesktop desktop;
  ASSERT_TRUE(desktop.start({}, {.command = [](Invocation call) {
                                   if (call.name != "echo") return false;
                                   // Captures the invocation by copy, because the detached thread
                                   // may outlive the handler call; the copy shares ownership of
                                   // the reply.
                                   std::thread([call] {
                                     call.reply->resolve(call.args);
                                     // Comes after the answer, so it must be ignored and wait must
                                     // still give the arguments.
                                     call.reply->reject("late");
                                   }).detach();
                                   return true;
                                 }}));
  auto echo = desktop.invoke("main", "echo", R"({"a":1})");
  EXPECT_EQ(echo->wait(), R"({"a":1})");
  auto unknown = desktop.invoke("popover", "nope");
  EXPECT_EQ(unknown->wait(), std::unexpected<std::string>("Command nope not found"));
}

TEST(FakeDesktop, RunEndsWhenAskedFromAnotherThreadAfterThePostedWork) {
  FakeDesktop desktop;
  int ran = 0;
  ASSERT_TRUE(desktop.start({}, {.setup = [&] { ++ran; }}));
  std::thread asker([&] {
    // The work only runs inside run, on the test's thread, so ran needs no lock.
    for (int i = 0; i < 100; ++i) desktop.post([&] { ++ran; });
    desktop.exit(3);
    (void)desktop.emit("loam://late", "null");
  });
  EXPECT_EQ(desktop.run(), 3);
  asker.join();
  // One setup plus 100 posted increments, all queued before exit and so run before the loop ends.
  EXPECT_EQ(ran, 101) << "setup, then all posted work";
  EXPECT_TRUE(desktop.wait_for_call("emit loam://late"));
}

TEST(FakeDesktop, MonitorUnderAPoint) {
  FakeDesktop desktop;
  const Monitor left{.size = {2880, 1800}, .work_position = {0, 50}, .work_size = {2880, 1750},
                     .scale = 2};
  const Monitor right{.position = {2880, 0}, .size = {1920, 1080}, .scale = 1};
  desktop.set_monitors({left, right});
  EXPECT_EQ(desktop.monitor_at({10, 10}).value(), left);
  // The right display starts at x 2880, just past the left one's last column, and covers y 0 to
  // 1079; row 1080 is therefore outside both.
  EXPECT_EQ(desktop.monitor_at({2880, 1079}).value(), right);
  EXPECT_EQ(desktop.monitor_at({2880, 1080}).value(), std::nullopt);
}

}  // namespace
}  // namespace loam_lib
