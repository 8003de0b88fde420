/*
 * Runs the set_choice command as JSON through a CommandWorld and compares the answer, the settings
 * in memory, settings.json and the calls made on the desktop. earlier() supplies settings that
 * already hold all three kinds of choice, so an edit that touches the wrong map shows up.
 * tool_report() supplies a stored report whose hold must follow the choice. The last two tests
 * also fix the order in which pages hear of the change.
 */
#include "shell/choices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "core/testing/temp_dir.hpp"
#include "shell/testing/command_world.hpp"
#include "shell/testing/settings_blocked.hpp"

namespace loam_lib {
namespace {

using testing::CommandWorld;

// A fixed clock, so the end of a snooze can be computed exactly: 7 days give kNow + 604,800.
constexpr std::uint64_t kNow = 1'700'000'000;

// The settings a choice starts from: an earlier skip, snooze and pin of the same application.
Settings earlier() {
  // The pin of com.other belongs to a different application and must survive every choice, clear
  // included.
  Settings s;
  s.skipped = {{"com.acme.tool", "1.0"}};
  s.snoozed = {{"com.acme.tool", 5}};
  s.pinned = {{"com.acme.tool", 1}, {"com.other", 3}};
  return s;
}

// Tool 1.0, offered 2.0.
Report tool_report() {
  Report report;
  report.id = "/Applications/Tool.app";
  report.app.path = report.id;
  report.app.name = report.app.file_name = "Tool";
  report.app.bundle_id = "com.acme.tool";
  report.app.version = "1.0";
  report.status = loam_core::check::Status::updateAvailable;
  // The finding has to exist before its fields are set through the arrow, and it is copied into
  // the findings only once it is complete.
  report.best = loam_core::check::Finding{};
  report.best->version = "2.0";
  report.best->is_update = true;
  report.findings = {*report.best};
  return report;
}

// Each row gives the arguments after the bundle id and either the edit expected of the settings or
// the rejection text.
TEST(SetChoice, EachChoiceChangesOnlyItsOwnMap) {
  using Change = std::function<void(Settings&)>;
  const struct {
    std::string args;
    Change change;  // none: rejected with `error`
    std::string error = {};
  } cases[] = {
      {R"("choice":"pin","version":"10.15.7")", [](Settings& s) { s.pinned["com.acme.tool"] = 10; }},
      {R"("choice":"pin","version":"beta")", {}, "which major version?"},
      {R"("choice":"pin")", {}, "which major version?"},
      {R"("choice":"pin","version":null,"days":3)", {}, "which major version?"},
      {R"("choice":"skip","version":"2.0")", [](Settings& s) { s.skipped["com.acme.tool"] = "2.0"; }},
      {R"("choice":"skip","version":"")", [](Settings& s) { s.skipped["com.acme.tool"] = ""; }},
      {R"("choice":"skip")", {}, "which version to skip?"},
      {R"("choice":"snooze","days":7)", [](Settings& s) { s.snoozed["com.acme.tool"] = kNow + 604'800; }},
      {R"("choice":"snooze","days":null)", [](Settings& s) { s.snoozed["com.acme.tool"] = kNow + 2'592'000; }},
      {R"("choice":"snooze","version":"9")", [](Settings& s) { s.snoozed["com.acme.tool"] = kNow + 2'592'000; }},
      {R"("choice":"snooze","days":0)", [](Settings& s) { s.snoozed["com.acme.tool"] = kNow; }},
      {R"("choice":"snooze","days":36500)",
       [](Settings& s) { s.snoozed["com.acme.tool"] = kNow + 36'500ull * 86'400; }},
      {R"("choice":"clear")",
       [](Settings& s) {
         // Emptying these two maps equals erasing the one id, since earlier() puts only
         // com.acme.tool in them. The pins need an erase by key, because com.other must stay.
         s.skipped.clear();
         s.snoozed.clear();
         s.pinned.erase("com.acme.tool");
       }},
      {R"("choice":"Skip","version":"2.0")", {}, "unknown choice Skip"},
      {R"("choice":"SNOOZE")", {}, "unknown choice SNOOZE"},
  };
  for (const auto& c : cases) {
    // A new world for each row, so no row sees the settings or the file left by the one before.
    CommandWorld w;
    w.world.test.now = kNow;
    w.inner->stored_settings = earlier();
    const auto answer = w.call("set_choice", R"({"bundleId":"com.acme.tool",)" + c.args + "}");
    // A row without an edit holds an empty function, which tests as false and marks a rejection.
    if (!c.change) {
      EXPECT_EQ(answer.error(), c.error) << c.args;
      EXPECT_EQ(w.inner->settings(), earlier()) << c.args;
      // The earlier settings were put in memory only, so a file found here could only come from
      // the rejected call.
      EXPECT_FALSE(std::filesystem::exists(*w.inner->support_dir / "settings.json")) << c.args;
      continue;
    }
    // Starts from the same settings as the command, so the comparison covers the maps the choice
    // should leave alone as well as the one it changes.
    auto expected = earlier();
    c.change(expected);
    ASSERT_TRUE(answer) << c.args << ": " << answer.error();
    EXPECT_EQ(*answer, loam_core::settings::to_json(expected)) << c.args;
    // Read back from disk, to show that the choice was written and not just held in memory.
    EXPECT_EQ(loam_core::settings::load_settings(*w.inner->support_dir), expected) << c.args;
    EXPECT_EQ(w.call("get_settings"), answer) << c.args;
  }
}

// A choice settings.json cannot take is kept and holds its report; every page hears of it, then
// of the failure, and the answer says the same, never that it was saved.
TEST(SetChoice, AChoiceSettingsJsonCannotTakeIsKeptToldAndAnsweredAsNotSaved) {
  // The skip of 2.0 matches the version the report offers, so the report gains a hold even though
  // the write fails.
  CommandWorld w;
  const Report report = tool_report();
  w.inner->reports.emplace(report.id, report);
  testing::SettingsBlocked blocked(*w.inner->support_dir);
  const auto answer = w.call("set_choice", R"({"bundleId":"com.acme.tool","choice":"skip","version":"2.0"})");
  const std::string told(testing::SettingsBlocked::kTold);
  EXPECT_EQ(answer, loam_core::fail(told));
  Settings expected;
  expected.skipped = {{"com.acme.tool", "2.0"}};
  EXPECT_EQ(w.inner->settings(), expected);
  EXPECT_FALSE(std::filesystem::exists(*w.inner->support_dir / "settings.json"));
  const auto events = w.take_events();
  // The order matters: first the settings as they now stand, then the failure to save them, then
  // the report with its hold.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "emit loam://settings-changed " + loam_core::settings::to_json(expected));
  EXPECT_EQ(events[1], "emit loam://save-failed " + nlohmann::json(told).dump());
  EXPECT_TRUE(events[2].ends_with(R"("hold":{"kind":"skipped","version":"2.0"}})")) << events[2];
}

// Goes from a skip to a clear on the same report, so the hold is seen both to appear and to go
// away.
TEST(SetChoice, TheHeldReportIsSentAgainAndTheMenuRefreshed) {
  CommandWorld w;
  const Report report = tool_report();
  w.inner->reports.emplace(report.id, report);
  // The tray has to exist and be named in inner before a menu refresh can be seen. The calls made
  // while setting it up are taken off below, so the first check counts only what the choice
  // caused.
  TraySpec tray;
  tray.id = "loam";
  ASSERT_TRUE(w.desktop.create_tray(std::move(tray)));
  w.inner->tray = "loam";
  (void)w.desktop.take_calls();

  // Every page hears the settings now stored, then the report goes out again with its hold,
  // then the icon's menu is rebuilt.
  const auto sent_then_refreshed = [&](const std::string& skipped, const std::string& hold) {
    const auto calls = w.desktop.take_calls();
    std::vector<std::string> emitted;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(emitted), [](const auto& c) { return c.starts_with("emit"); });
    // A failed ASSERT leaves only this lambda; it guards the two indexed reads below, and the test
    // body would still go on.
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_TRUE(emitted[0].starts_with("emit loam://settings-changed {")) << emitted[0];
    // The comma after the map ties the match to its end, so an expected {} cannot match a map that
    // still has entries.
    EXPECT_NE(emitted[0].find(R"("skipped":)" + skipped + ","), std::string::npos) << emitted[0];
    EXPECT_TRUE(emitted[1].starts_with("emit loam://report ")) << emitted[1];
    EXPECT_TRUE(emitted[1].ends_with(R"("hold":)" + hold + "}")) << emitted[1];
    // The search for the menu call starts at the report, so a menu set only before the report went
    // out does not count.
    const auto report_at = std::find(calls.begin(), calls.end(), emitted[1]);
    EXPECT_TRUE(std::any_of(report_at, calls.end(), [](const auto& c) { return c.starts_with("set_tray_menu loam"); }));
  };
  ASSERT_TRUE(w.call("set_choice", R"({"bundleId":"com.acme.tool","choice":"skip","version":"2.0"})"));
  sent_then_refreshed(R"({"com.acme.tool":"2.0"})", R"({"kind":"skipped","version":"2.0"})");
  ASSERT_TRUE(w.call("set_choice", R"({"bundleId":"com.acme.tool","choice":"clear"})"));
  sent_then_refreshed("{}", "null");
}

}  // namespace
}  // namespace loam_lib
