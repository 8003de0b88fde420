/*
 * Pins the exact text of the events, since the pages depend on names, key order and nulls, and
 * checks how they are delivered. The first two tests build events without a desktop. The last two
 * send them through a fake desktop that records each call as one line of text, made of the method,
 * the label if there is one, the event name and the payload. Comparing those lines checks target
 * and content together.
 */
#include "shell/events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "shell/testing/fake_desktop.hpp"

namespace loam_lib {
namespace {

namespace app = loam_core::app;
namespace check = loam_core::check;
namespace update = loam_core::update;

// The same path-independent fields for every sample, so tests differ only in the path and in what
// they set afterwards.
app::InstalledApp sample_app(std::string path) {
  app::InstalledApp a;
  a.path = path;
  a.file_name = "Zed";
  a.name = "Zed";
  a.bundle_id = "dev.zed";
  a.version = "1.0";
  return a;
}

TEST(Events, PayloadAndTargetOfEachEvent) {
  // Fields that sample_app leaves unset still appear, as null, false or an empty list, so a key
  // dropped from the output fails the test.
  const std::string app_json =
      R"({"path":"/Applications/Zed.app","fileName":"Zed","name":"Zed","bundleId":"dev.zed","version":"1.0",)"
      R"("build":null,"sparkleFeed":null,"electronFeed":null,"fromAppStore":false,"minimumOs":null,)"
      R"("iconFile":null,"executable":null,"archs":[],"sparkleKey":null,"setapp":false,"otherCopies":[]})";
  const std::vector<app::InstalledApp> apps{sample_app("/Applications/Zed.app")};
  check::Report report;
  report.id = "/Applications/Zed.app";
  report.app = apps[0];
  report.status = check::Status::upToDate;
  loam_core::selfupdate::SelfUpdate status{"0.3.3", "0.4.0", std::nullopt, "https://p", std::nullopt, std::nullopt,
                                           false};
  // The quotes in the second id must come out escaped, or the payload would stop being valid JSON.
  const std::vector<std::string> ids{"/A.app", "/B \"q\".app"};
  // One row per case: the event, then the name, payload and label it must have. An empty label
  // means every window. An empty span must give [] and not null, and navigate passes on a view
  // name that needs escaping.
  const struct {
    Event event;
    std::string_view name;
    std::string payload;
    std::optional<std::string_view> label;
  } cases[] = {
      {events::check_started(apps), "loam://check-started", "[" + app_json + "]", {}},
      {events::check_started({}), "loam://check-started", "[]", {}},
      {*events::report(report), "loam://report",
       R"({"id":"/Applications/Zed.app","app":)" + app_json +
           R"(,"status":"upToDate","best":null,"findings":[],"errors":[],"install":{"kind":"none"},)"
           R"("homebrewCask":null,"major":false,"notice":null,"hold":null})",
       {}},
      {events::check_finished(1'700'000'000), "loam://check-finished", "1700000000", {}},
      {events::update_started(ids), "loam://update-started", R"(["/A.app","/B \"q\".app"])", {}},
      {events::update("/A.app", update::phase::Downloading{10, 20}), "loam://update",
       R"({"id":"/A.app","phase":"downloading","received":10,"total":20})", {}},
      {events::update("/A.app", update::phase::Failed{"no"}), "loam://update",
       R"({"id":"/A.app","phase":"failed","message":"no"})", {}},
      {events::update_finished(), "loam://update-finished", "null", {}},
      {events::history_changed(), "loam://history-changed", "null", {}},
      {events::backups_changed(), "loam://backups-changed", "null", {}},
      {events::self_update(std::nullopt), "loam://self-update", "null", {}},
      {events::self_update(status), "loam://self-update",
       R"({"current":"0.3.3","version":"0.4.0","notes":null,"pageUrl":"https://p","downloadUrl":null,)"
       R"("sha256":null,"canInstall":false})",
       {}},
      {events::select("/A.app"), "loam://select", R"("/A.app")", {}},
      {events::popover_shown(), "loam://popover-shown", "null", "popover"},
      {events::navigate("settings"), "loam://navigate", R"("settings")", "main"},
      {events::navigate("bo\"gus"), "loam://navigate", R"("bo\"gus")", "main"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.name, c.name);
    // The event name is added to the message because the loop would otherwise not show which row
    // failed.
    EXPECT_EQ(c.event.payload, c.payload) << c.name;
    EXPECT_EQ(c.event.label, c.label) << c.name;
  }
}

TEST(Events, PathsThatAreNotUtf8AreLeftOutOrCannotBeSent) {
  // The byte 0xff can't occur in UTF-8, so the first path is invalid whatever surrounds it.
  const std::vector<app::InstalledApp> apps{sample_app("/Applications/Z\xff.app"), sample_app("/Applications/Zed.app")};
  // The application whose path is not UTF-8 is left out of the list; the others are sent.
  EXPECT_EQ(events::check_started(apps).payload, events::check_started(std::span(apps).subspan(1)).payload);
  check::Report report;
  // The id holds U+FFFD in valid UTF-8, so the expected failure can come only from the
  // application's path.
  report.id = "/Applications/Z\xef\xbf\xbd.app";
  report.app = apps[0];
  EXPECT_EQ(events::report(report).error(), app::kInvalidPathText);
}

// Sends 8 x 200 = 1600 reports at once and expects each one recorded exactly once with its text
// intact.
TEST(Events, ReportsFromEightThreadsArriveWhole) {
  testing::FakeDesktop desktop;
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::string> expected;
  std::vector<std::vector<check::Report>> reports(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      check::Report report;
      report.id = "/Applications/App " + std::to_string(t) + "-" + std::to_string(i) + ".app";
      report.app = sample_app(report.id);
      // Thread 0 uses 500 times 'a', thread 7 500 times 'h', so text mixed between threads would
      // show up in the comparison.
      report.app.name = std::string(500, static_cast<char>('a' + t));
      // The expected line is taken before the report is moved away below.
      expected.push_back("emit loam://report " + *check::to_json_text(report));
      reports[t].push_back(std::move(report));
    }
  }
  std::vector<std::thread> threads;
  for (auto& mine : reports) {
    // The captured references stay valid because reports no longer changes size and both objects
    // outlive the joins.
    threads.emplace_back([&desktop, &mine] {
      for (auto& report : mine) ASSERT_TRUE(emit_report(desktop, std::move(report)));
    });
  }
  // Joining first ensures that every call is recorded before the list is read.
  for (auto& thread : threads) thread.join();
  auto calls = desktop.calls();
  // Threads interleave in no fixed order, so both lists are sorted; a lost, repeated or damaged
  // line still makes them differ.
  std::sort(calls.begin(), calls.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);
}

TEST(Events, EmitGoesToEveryPageOrToTheLabel) {
  testing::FakeDesktop desktop;
  ASSERT_TRUE(emit(desktop, events::history_changed()));
  ASSERT_TRUE(emit(desktop, events::popover_shown()));
  // From here on the fake's emit fails. The error must reach the caller, and the attempt is still
  // recorded as the third call below.
  desktop.fail("emit", "no pages");
  EXPECT_EQ(emit(desktop, events::check_finished(5)).error(), "no pages");
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"emit loam://history-changed null",
                                                       "emit_to popover loam://popover-shown null",
                                                       "emit loam://check-finished 5"}));
}

}  // namespace
}  // namespace loam_lib
