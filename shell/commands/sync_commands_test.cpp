/*
 * Tests the bodies of the main-thread commands, called by name with JSON arguments as a page
 * would. A test fills the state of a fresh CommandWorld directly or through earlier commands, then
 * compares an answer with the files on disk, the desktop's recorded calls or the faked open tool.
 * The snapshot tests also meet a cache that lives as long as the process, so reports from one test
 * can still be in it when the next begins.
 */
#include "shell/commands/sync_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/history.hpp"
#include "core/settings.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/util/tools.hpp"
#include "shell/testing/command_world.hpp"
#include "shell/testing/settings_blocked.hpp"

namespace loam_lib {
namespace {

namespace fs = std::filesystem;
namespace tool = loam_core::util::tool;
using loam_core::testing::FakeTools;
using loam_core::testing::write_file;
using testing::CommandWorld;

Report report_of(const std::string& name, const std::string& path) {
  Report report;
  report.id = path;
  report.app.path = path;
  report.app.file_name = name;
  report.app.name = name;
  report.app.bundle_id = "id." + name;
  report.app.version = "1.0";
  return report;
}

// The map holds these as zed, Ärger, Alpha, alp, by path. Lower-casing puts alp before Alpha,
// where plain bytes would put the capital A first, and Ärger comes last because the UTF-8 bytes of
// its first letter sort above ASCII.
TEST(Snapshot, ReportsByLowerCasedNameThenLastCheckAndFlags) {
  CommandWorld w;
  for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
           {"zed", "/A/zed.app"}, {"Ärger", "/B/Ärger.app"}, {"Alpha", "/C/Alpha.app"}, {"alp", "/D/alp.app"}}) {
    w.inner->reports.emplace(path, report_of(name, path));
  }
  w.inner->state.last_check = 1'699'990'000;
  w.inner->updating = true;
  auto answer = w.call("snapshot");
  ASSERT_TRUE(answer) << answer.error();
  const auto json = nlohmann::json::parse(*answer);
  std::vector<std::string> names;
  for (const auto& report : json["reports"]) names.push_back(report["app"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"alp", "Alpha", "zed", "Ärger"}));
  EXPECT_EQ(json["lastCheck"], 1'699'990'000);
  EXPECT_EQ(json["checking"], false);
  EXPECT_EQ(json["updating"], true);
  EXPECT_TRUE(answer->ends_with(R"(],"lastCheck":1699990000,"checking":false,"updating":true})"));
}

// Each step takes another path through the snapshot's cache, which is walked side by side with the
// reports in id order.
TEST(Snapshot, EachAnswerShowsTheReportsAsTheyAreNow) {
  CommandWorld w;
  // The expected text is written afresh from the reports, in the order given, so text left over in
  // the cache shows as a difference.
  const auto answer_of = [&](const std::vector<Report>& reports) {
    std::string text = R"({"reports":[)";
    for (const auto& report : reports) text += *loam_core::check::to_json_text(report) + (&report == &reports.back() ? "" : ",");
    return text + R"(],"lastCheck":null,"checking":false,"updating":false})";
  };
  auto a = report_of("a", "/A/a.app");
  auto b = report_of("b", "/B/b.app");
  w.inner->reports = {{a.id, a}, {b.id, b}};
  EXPECT_EQ(w.call("snapshot"), answer_of({a, b}));
  // One report changes its hold and must be written again; the other changes its name, which also
  // moves its sort key: b now comes before c. Both ids stay, so the cached entries are updated in
  // place.
  b.hold = loam_core::check::hold::Skipped{"2.0"};
  a.app.name = "c";
  w.inner->reports = {{a.id, a}, {b.id, b}};
  EXPECT_EQ(w.call("snapshot"), answer_of({b, a}));
  // /A/a.app is the lowest id, so its entry is dropped as the walk looks for /B/b.app.
  w.inner->reports.erase(a.id);
  EXPECT_EQ(w.call("snapshot"), answer_of({b}));
  // Reports added before and after the kept one, then the kept one gone from between them.
  const auto d = report_of("d", "/0/d.app");
  const auto e = report_of("e", "/Z/e.app");
  // By id the order is now /0/d.app, /B/b.app, /Z/e.app: one entry goes in before the kept one and
  // one after it. By name it is b, d, e.
  w.inner->reports.emplace(d.id, d);
  w.inner->reports.emplace(e.id, e);
  EXPECT_EQ(w.call("snapshot"), answer_of({b, d, e}));
  w.inner->reports.erase(b.id);
  EXPECT_EQ(w.call("snapshot"), answer_of({d, e}));
}

TEST(Snapshot, AReportThatCannotBeWrittenRejectsTheAnswer) {
  CommandWorld w;
  // The byte 0xff never occurs in valid UTF-8. One such path rejects the whole answer rather than
  // leaving its report out; the name is readable, so the failure is the path's.
  w.inner->reports.emplace("/A/Z\xff.app", report_of("Z", "/A/Z\xff.app"));
  EXPECT_EQ(w.call("snapshot").error(), "JSON error: path contains invalid UTF-8 characters");
}

// An absent view and a null one both mean no navigation. The name of a view is passed on as given,
// so "bogus" reaches the page too.
TEST(ShowMain, HidesThePopoverShowsMainAndNavigatesOnlyWithAView) {
  const struct {
    std::string args;
    std::vector<std::string> events;
  } cases[] = {
      {"{}", {}},
      {R"({"view":null})", {}},
      {R"({"view":"settings"})", {R"(emit_to main loam://navigate "settings")"}},
      {R"({"view":"bogus"})", {R"(emit_to main loam://navigate "bogus")"}},
  };
  for (const auto& c : cases) {
    CommandWorld w;
    (void)w.desktop.create_window({.label = "main", .visible = false});
    (void)w.desktop.create_window({.label = "popover", .visible = true});
    (void)w.desktop.take_calls();
    EXPECT_EQ(w.call("show_main", c.args), "null");
    EXPECT_FALSE(w.desktop.window("popover")->visible) << c.args;
    EXPECT_TRUE(w.desktop.window("main")->visible) << c.args;
    const auto calls = w.desktop.calls();
    EXPECT_EQ(calls.front(), "has_window popover");
    EXPECT_EQ(calls.at(1), "hide popover");
    EXPECT_EQ(w.take_events(), c.events) << c.args;
  }
}

TEST(ListHistory, TrimmedNewestFirstAndTheFileLeftAsItIs) {
  CommandWorld w;
  const auto now = w.world.test.now.load();
  auto entry = [](std::uint64_t at, std::string name) {
    loam_core::history::Entry e;
    e.at = at;
    // The id is built first, because name is moved from on the next line.
    e.id = "/A/" + name + ".app";
    e.name = std::move(name);
    e.from = "1";
    return e;
  };
  // 31 days is past what the history keeps, so "old" is left out of the answer. The entry an hour
  // ahead of the clock stays and, as the newest, comes first.
  const std::vector<loam_core::history::Entry> entries{entry(now - 31 * 86'400, "old"), entry(now - 60, "recent"),
                                                       entry(now + 3600, "future")};
  ASSERT_TRUE(loam_core::history::append(*w.inner->support_dir, entries, 0));
  const auto file = loam_core::testing::read_file(*w.inner->support_dir / "history.json");
  EXPECT_EQ(w.call("list_history"), loam_core::history::to_json({entries[2], entries[1]}));
  EXPECT_EQ(loam_core::testing::read_file(*w.inner->support_dir / "history.json"), file);
}

TEST(RevealBackups, CreatesTheFolderAndShowsItInTheFinder) {
  FakeTools tools;
  // open fails on purpose: the answer then carries its exit status, and the folder must exist all
  // the same, as it is created before open runs.
  tools.add(tool::open, "", "no Finder", 1);
  CommandWorld w;
  EXPECT_EQ(w.call("reveal_backups").error(), "open exited with exit status: 1");
  EXPECT_TRUE(fs::is_directory(w.inner->dirs->backups));
  EXPECT_EQ(tools.calls(tool::open), (std::vector<std::vector<std::string>>{{"-R", w.inner->dirs->backups.string()}}));
}

TEST(Opening, OnlyOpenableLinksAndAbsolutePathsReachOpen) {
  FakeTools tools;
  tools.add(tool::open);
  CommandWorld w;
  fs::create_directories(w.world.home / "Applications/Tool.app");
  const std::string app = (w.world.home / "Applications/Tool.app").string();
  const struct {
    std::string name;
    std::string args;
    std::string answer;
    // The arguments of the last run of open, empty where the command refuses without running it.
    // The path -a shows why a leading slash is required: open would read it as an option.
    std::vector<std::string> opened;
  } cases[] = {
      {"open_url", R"({"url":"file:///etc"})", "refusing to open file:///etc", {}},
      {"open_url", R"({"url":"https://a.example/x y"})", "refusing to open https://a.example/x y", {}},
      {"open_url", R"({"url":"macappstore://apps.apple.com/app/id1"})", "null", {"macappstore://apps.apple.com/app/id1"}},
      {"reveal_app", R"({"path":"Tool.app"})", "refusing to reveal Tool.app: not an absolute path", {}},
      {"reveal_app", R"({"path":"-a"})", "refusing to reveal -a: not an absolute path", {}},
      {"reveal_app", R"({"path":""})", "refusing to reveal : not an absolute path", {}},
      {"reveal_app", R"({"path":")" + app + R"("})", "null", {"-R", app}},
      {"open_app", R"({"path":"../Tool.app"})", "refusing to open ../Tool.app: not an absolute path", {}},
      {"open_app", R"({"path":"/etc/hostname"})", "/etc/hostname is not an app", {}},
      {"open_app", R"({"path":")" + app + R"("})", "null", {app}},
  };
  for (const auto& c : cases) {
    const auto answer = w.call(c.name, c.args);
    EXPECT_EQ(answer ? *answer : answer.error(), c.answer) << c.args;
    const auto calls = tools.calls(tool::open);
    EXPECT_EQ(calls.empty() ? std::vector<std::string>{} : calls.back(), c.opened) << c.args;
    // Forgets the runs of this row; otherwise a later refusal would seem to have run open.
    fs::remove(tools.calls_file(tool::open));
  }
}

TEST(SetSettings, TheRecordIsReadNormalisedSavedStoredAndAnswered) {
  CommandWorld w;
  // The request below has no `seen`, so the record is replaced whole and this skip is gone from
  // the expected settings.
  w.inner->stored_settings.skipped = {{"com.acme.tool", "2.0"}};
  // Traced through normalising: 500 hours come down to 168, hour 25 wraps to 1, the ignored list
  // is sorted and loses its duplicate, and the unknown key is passed over. With menuBar off as
  // well, showInDock is turned back on.
  auto answer = w.call("set_settings", R"({"settings":{"checkEveryHours":500,"menuBar":false,"showInDock":false,
      "ignored":["b","a","a"],"quietHours":[25,3],"unknown":1}})");
  Settings expected;
  expected.check_every_hours = 168;
  expected.menu_bar = false;
  expected.show_in_dock = true;
  expected.ignored = {"a", "b"};
  expected.quiet_hours = loam_core::settings::QuietHours{1, 3};
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, loam_core::settings::to_json(expected));
  // The answer, the settings in memory, the file and a later get_settings must all agree on the
  // normalised record, not on what was sent.
  EXPECT_EQ(w.inner->settings(), expected);
  EXPECT_EQ(loam_core::settings::load_settings(*w.inner->support_dir), expected);
  EXPECT_EQ(w.call("get_settings"), answer);
  // Every page hears the settings stored, then the Dock follows them.
  const auto calls = w.desktop.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "emit loam://settings-changed " + *answer);
  // The policy is read from the stored settings, so it is regular although the page asked for no
  // Dock icon.
  EXPECT_EQ(calls[1], "set_activation_policy regular");
}

// A page that sends the settings it changed (`seen`) changes only what it changed, over the
// settings stored at that moment: a skip made since in another page (or by a choice or a
// roll-back) holds. Without them the record is stored whole.
TEST(SetSettings, APagesChangeIsAppliedOverTheStoredSettings) {
  // What both pages saw: every setting, "a" ignored.
  Settings saw;
  saw.ignored = {"a"};
  const std::string saw_a = loam_core::settings::to_json(saw);
  // Take the Reset row: {} reads as the defaults, whose empty ignored list differs from the seen
  // ["a"] by "a" alone. That one is removed from the stored ["a","other"], leaving "other";
  // skipped is empty on both sides, so the skip of Atlas stays. In the notify row the ignored
  // lists are equal, so "other" survives too.
  const struct {
    const char* what;
    std::string args;
    std::string skipped, ignored;  // as answered
    bool notify;
  } cases[] = {
      {"the other page's skip holds when notify is turned off",
       R"({"settings":{"notify":false,"ignored":["a"]},"seen":)" + saw_a + "}", R"({"atlas":"2.2"})",
       R"(["a","other"])", false},
      {"an application ignored here joins the one ignored there",
       R"({"settings":{"ignored":["a","b"]},"seen":)" + saw_a + "}", R"({"atlas":"2.2"})", R"(["a","b","other"])",
       true},
      {"Reset clears what the page saw, not the skip made since",
       R"({"settings":{},"seen":)" + saw_a + "}", R"({"atlas":"2.2"})", R"(["other"])", true},
      {"seen null: the record stored whole", R"({"settings":{"ignored":["a"]},"seen":null})", "{}", R"(["a"])", true},
      {"no seen: the record stored whole", R"({"settings":{"ignored":["a"]}})", "{}", R"(["a"])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CommandWorld w;
    // Both pages saw "a" ignored; since then one ignored "other" and skipped Atlas 2.2.
    ASSERT_TRUE(w.call("set_settings", R"({"settings":{"ignored":["a"]}})"));
    ASSERT_TRUE(w.call("set_settings", R"({"settings":{"ignored":["a","other"]},"seen":)" + saw_a + "}"));
    ASSERT_TRUE(w.call("set_choice", R"({"bundleId":"atlas","choice":"skip","version":"2.2"})"));
    (void)w.take_events();
    auto answer = w.call("set_settings", c.args);
    ASSERT_TRUE(answer) << answer.error();
    const auto stored = nlohmann::json::parse(*answer);
    EXPECT_EQ(stored["skipped"].dump(), c.skipped);
    EXPECT_EQ(stored["ignored"].dump(), c.ignored);
    EXPECT_EQ(stored["notify"], c.notify);
    EXPECT_EQ(loam_core::settings::to_json(loam_core::settings::load_settings(*w.inner->support_dir)), *answer);
    // Exactly one event for one change: following the holds afterwards must not tell the pages a
    // second time.
    EXPECT_EQ(w.take_events(), std::vector<std::string>{"emit loam://settings-changed " + *answer});
  }
}

// `seen` is every setting as an object, as the page had them: anything else would read as the
// defaults and undo settings the page never changed.
TEST(SetSettings, SeenThatIsNotWholeSettingsRejectsAndStoresNothing) {
  CommandWorld w;
  ASSERT_TRUE(w.call("set_settings", R"({"settings":{"checkEveryHours":2,"ignored":["a"]}})"));
  (void)w.desktop.take_calls();
  const auto before = w.call("get_settings");
  // One row cuts this text just before backupMaxGb and closes the brace. The keys ahead of it are
  // then present, and the error names the first one missing, as {} is refused for checkEveryHours.
  const std::string whole = loam_core::settings::to_json(Settings{});
  const std::string prefix = "invalid args `seen` for command `set_settings`: ";
  const struct {
    std::string seen;
    std::string error;
  } cases[] = {
      {R"({"notify":"yes"})", prefix + "invalid type: string \"yes\", expected a boolean"},
      {"[]", prefix + "invalid type: sequence, expected struct Settings"},
      {"[6]", prefix + "invalid type: sequence, expected struct Settings"},
      {"{}", prefix + "missing field `checkEveryHours`"},
      {R"({"checkEveryHours":6})", prefix + "missing field `notify`"},
      {"6", prefix + "invalid type: integer `6`, expected struct Settings"},
      {R"("settings")", prefix + "invalid type: string \"settings\", expected struct Settings"},
      {whole.substr(0, whole.find(R"(,"backupMaxGb")")) + "}", prefix + "missing field `backupMaxGb`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seen);
    // `settings` is readable in every row, so the refusal can only come from `seen`.
    const auto answer = w.call("set_settings", R"({"settings":{"notify":false},"seen":)" + c.seen + "}");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(w.call("get_settings"), before);
  EXPECT_TRUE(w.desktop.calls().empty());
  // With every setting given, only what differs from them changes.
  const auto answer = w.call("set_settings", R"({"settings":{"notify":false},"seen":)" + whole + "}");
  ASSERT_TRUE(answer) << answer.error();
  const auto stored = nlohmann::json::parse(*answer);
  EXPECT_EQ(stored["notify"], false);
  // Left out of the request, it reads as the default there and in `seen` alike; no difference, so
  // the stored 2 stays.
  EXPECT_EQ(stored["checkEveryHours"], 2);
  EXPECT_EQ(stored["ignored"].dump(), R"(["a"])");
}

// A change settings.json cannot take (an ignored application, the Dock) is kept and followed;
// every page hears of it, then of the failure, and the answer says the same, never that it was
// saved.
TEST(SetSettings, AChangeSettingsJsonCannotTakeIsKeptToldAndAnsweredAsNotSaved) {
  CommandWorld w;
  testing::SettingsBlocked blocked(*w.inner->support_dir);
  // showInDock off is kept here, since menuBar is left at its default; in the test of normalising
  // both were off.
  const auto answer = w.call("set_settings", R"({"settings":{"ignored":["com.acme.tool"],"showInDock":false}})");
  const std::string told(testing::SettingsBlocked::kTold);
  EXPECT_EQ(answer, loam_core::fail(told));
  Settings expected;
  expected.ignored = {"com.acme.tool"};
  expected.show_in_dock = false;
  EXPECT_EQ(w.inner->settings(), expected);
  EXPECT_FALSE(std::filesystem::exists(*w.inner->support_dir / "settings.json"));
  // The policy comes last and is accessory, as the Dock follows the settings in memory even though
  // the save failed.
  EXPECT_EQ(w.desktop.calls(), (std::vector<std::string>{"emit loam://settings-changed " + loam_core::settings::to_json(expected),
                                                         "emit loam://save-failed " + nlohmann::json(told).dump(),
                                                         "set_activation_policy accessory"}));
}

TEST(SelfUpdateStatus, TheStoredStatusOrNull) {
  CommandWorld w;
  EXPECT_EQ(w.call("self_update_status"), "null");
  loam_core::selfupdate::SelfUpdate status;
  status.current = "0.3.3";
  status.version = "0.4.0";
  w.inner->self_update = status;
  // Fields that have no value are written as null and not left out, so a page finds every key.
  EXPECT_EQ(w.call("self_update_status"),
            R"({"current":"0.3.3","version":"0.4.0","notes":null,"pageUrl":null,"downloadUrl":null,)"
            R"("sha256":null,"canInstall":false})");
}

}  // namespace
}  // namespace loam_lib
