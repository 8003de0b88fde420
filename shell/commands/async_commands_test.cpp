#include "shell/commands/async_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/backups.hpp"
#include "core/history.hpp"
#include "core/icon.hpp"
#include "core/settings.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/unholdable_lock.hpp"
#include "core/update/installer_lock.hpp"
#include "core/update/recovery.hpp"
#include "core/util/tools.hpp"
#include "shell/testing/command_world.hpp"
#include "shell/testing/settings_blocked.hpp"

namespace loam_lib {
namespace {

namespace fs = std::filesystem;
namespace tool = loam_core::util::tool;
using loam_core::testing::FakeTools;
using loam_core::testing::make_bundle;
using testing::CommandWorld;

// Async bodies on real worker threads, so a call can wait while the test goes on.
void real_pool(Seams& seams) { seams.pool = blocking_pool(); }

// No home folder: no updater, no backups folder, no support folder.
void without_home(Seams&) { ::unsetenv("HOME"); }

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// How long a call that must be refused at once may take before the test counts it as waiting
// (a waiting call waits until the test lets the other one go); generous for a busy machine.
constexpr auto kAtOnce = std::chrono::seconds(60);

// True once `condition` holds; false when it has not within kAtOnce.
bool soon(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kAtOnce;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The answer of a call that must come at once; "no answer" when it waits longer than kAtOnce.
loam_core::Result<std::string> answer_at_once(CommandWorld& w, const std::string& name, const std::string& args) {
  return w.send(name, args)->wait(kAtOnce);
}

// Tool 2.0 installed in the home folder's Applications, with a backup of 1.9; restoring runs
// the fake ditto and sh, and pgrep, once asked, waits for `release` to exist before it says
// "not running".
struct RollBackWorld {
  FakeTools tools;
  CommandWorld w{real_pool};
  fs::path app = w.world.home / "Applications/Tool.app";
  fs::path asked = w.world.home / "asked";
  fs::path release = w.world.home / "release";

  RollBackWorld() {
    loam_core::testing::add_ditto(tools);
    loam_core::testing::add_osascript(tools);
    tools.add_script(tool::pgrep, ": > " + loam_core::testing::sh_quote(asked.string()) + "\nwhile [ ! -e " +
                                      loam_core::testing::sh_quote(release.string()) +
                                      " ]; do sleep 0.01; done\nexit 1\n");
    make_bundle(app, "com.acme.tool", "2.0");
  }
  void add_backup() { make_bundle(w.inner->dirs->backups / "com.acme.tool/1.9/Tool.app", "com.acme.tool", "1.9"); }
  // True once the roll-back asks pgrep (or has answered), within kAtOnce.
  bool asks(const testing::CapturedReply& rolling) const {
    return soon([&] { return fs::exists(asked) || rolling.answered(); });
  }
  void let_go() { loam_core::testing::write_file(release, ""); }
  std::string args() const { return R"({"path":)" + quoted(app) + "}"; }
};

TEST(RollBack, RestoresSkipsTheLeftVersionRecordsItAndTellsThePages) {
  RollBackWorld f;
  f.add_backup();
  f.let_go();
  EXPECT_EQ(f.w.call("roll_back", f.args()), R"("1.9")");
  EXPECT_EQ(loam_core::app::InstalledApp::read(f.app)->version, "1.9");
  const auto skipped = std::map<std::string, std::string>{{"com.acme.tool", "2.0"}};
  EXPECT_EQ(f.w.inner->settings().skipped, skipped);
  EXPECT_EQ(loam_core::settings::load_settings(*f.w.inner->support_dir).skipped, skipped);

  const auto history = loam_core::history::load(*f.w.inner->support_dir);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], (loam_core::history::Entry{
                            .at = f.w.world.test.now,
                            .id = f.app.string(),
                            .bundle_id = "com.acme.tool",
                            .name = "Tool",
                            .from = "2.0",
                            .to = "1.9",
                            .source = std::nullopt,
                            .how = loam_core::history::Trigger::manual,
                            .outcome = loam_core::history::Outcome::rolledBack,
                            .message = "2.0 will be skipped",
                        }));
  // The pages hear the skip, then the re-check sends the application's new report before they
  // hear of the history.
  const auto events = f.w.take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "emit loam://settings-changed " + loam_core::settings::to_json(f.w.inner->settings()));
  EXPECT_NE(events[0].find(R"("skipped":{"com.acme.tool":"2.0"})"), std::string::npos);
  EXPECT_TRUE(events[1].starts_with(R"(emit loam://report {"id":)" + quoted(f.app))) << events[1];
  EXPECT_NE(events[1].find(R"("version":"1.9")"), std::string::npos);
  EXPECT_EQ(events[2], "emit loam://history-changed null");
  EXPECT_FALSE(f.w.inner->updating);
}

// Everything under a folder, with each file's bytes; empty when the folder is missing.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    tree[it->path().lexically_relative(folder).string()] =
        it->is_regular_file() ? loam_core::testing::read_file(it->path()) : "(folder)";
  }
  return tree;
}

// A roll-back goes only to another version: a newest backup of the version installed, whatever
// its build, is refused before the application is asked to quit or a script is written, and
// nothing changes. Backups are kept one per version, so a backup of the same version may be any
// earlier build of it; the skip and the history name versions only, so restoring it would skip
// the version left installed. A version a folder cannot be named for is kept under a cleaned
// name: what counts, and what the answer and the history say, is the version the copy holds.
TEST(RollBack, GoesOnlyToAnotherVersionThanTheInstalledOne) {
  using loam_core::testing::PlistEntry;
  const struct {
    std::string what;
    std::string installed;       // the installed version (build 200)
    std::string folder;          // the newest backup's version folder
    std::string version, build;  // of the newest backup's copy
    std::string answer;          // the restored version, or the refusal
  } cases[] = {
      {"an older version", "2.0", "1.9", "1.9", "190", R"("1.9")"},
      {"an older version kept under a cleaned name", "2.0", "1.4 _45_", "1.4 (45)", "145", "\"1.4 (45)\""},
      {"the installed version and build", "2.0", "2.0", "2.0", "200", commands::kNothingToRollBack},
      {"the installed version, another build", "2.0", "2.0", "2.0", "199", commands::kNothingToRollBack},
      {"the installed version kept under a cleaned name", "1.2 (45)", "1.2 _45_", "1.2 (45)", "200",
       commands::kNothingToRollBack},
      {"another version kept under the installed one's cleaned name", "1.2 (45)", "1.2 _45_", "1.2 [45]", "190",
       "\"1.2 [45]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RollBackWorld f;
    make_bundle(f.app, std::vector<PlistEntry>{{"CFBundleIdentifier", "com.acme.tool"},
                                               {"CFBundleShortVersionString", c.installed},
                                               {"CFBundleVersion", "200"}});
    make_bundle(f.w.inner->dirs->backups / "com.acme.tool/1.8/Tool.app", "com.acme.tool", "1.8");
    fs::last_write_time(f.w.inner->dirs->backups / "com.acme.tool/1.8", fs::file_time_type::clock::now() - std::chrono::hours(1));
    make_bundle(f.w.inner->dirs->backups / "com.acme.tool" / c.folder / "Tool.app",
                std::vector<PlistEntry>{{"CFBundleIdentifier", "com.acme.tool"},
                                        {"CFBundleShortVersionString", c.version},
                                        {"CFBundleVersion", c.build}});
    const auto before = tree_of(f.app);
    const auto staging = tree_of(f.w.inner->dirs->staging);
    const auto backups = tree_of(f.w.inner->dirs->backups);
    f.let_go();
    const auto answer = f.w.call("roll_back", f.args());
    if (c.answer.starts_with('"')) {
      EXPECT_EQ(answer, c.answer);
      EXPECT_EQ(loam_core::app::InstalledApp::read(f.app)->version, c.version);
      EXPECT_EQ(f.w.inner->settings().skipped.at("com.acme.tool"), c.installed);
      const auto history = loam_core::history::load(*f.w.inner->support_dir);
      ASSERT_EQ(history.size(), 1u);
      EXPECT_EQ(history[0].from, c.installed);
      EXPECT_EQ(history[0].to, c.version);
      const auto file = nlohmann::json::parse(loam_core::testing::read_file(*f.w.inner->support_dir / "history.json"));
      EXPECT_EQ(file.at(0).at("to"), c.version);
      continue;
    }
    EXPECT_EQ(answer, loam_core::fail(c.answer));
    EXPECT_FALSE(fs::exists(f.asked)) << "the application was asked to quit";
    EXPECT_EQ(tree_of(f.app), before);
    EXPECT_EQ(tree_of(f.w.inner->dirs->staging), staging);
    EXPECT_EQ(tree_of(f.w.inner->dirs->backups), backups);
    EXPECT_EQ(f.w.inner->settings(), Settings{});
    EXPECT_EQ(loam_core::settings::load_settings(*f.w.inner->support_dir), Settings{});
    EXPECT_TRUE(loam_core::history::load(*f.w.inner->support_dir).empty());
    EXPECT_TRUE(f.w.take_events().empty());
    EXPECT_FALSE(f.w.inner->updating);
  }
}

// The backup stays after a roll-back: a second one is refused and the first one's skip holds.
TEST(RollBack, ASecondRollBackKeepsTheFirstsSkip) {
  RollBackWorld f;
  f.add_backup();
  f.let_go();
  ASSERT_EQ(f.w.call("roll_back", f.args()), R"("1.9")");
  (void)f.w.take_events();
  EXPECT_EQ(f.w.call("roll_back", f.args()), loam_core::fail(commands::kNothingToRollBack));
  const auto skipped = std::map<std::string, std::string>{{"com.acme.tool", "2.0"}};
  EXPECT_EQ(f.w.inner->settings().skipped, skipped);
  EXPECT_EQ(loam_core::settings::load_settings(*f.w.inner->support_dir).skipped, skipped);
  const auto history = loam_core::history::load(*f.w.inner->support_dir);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].message, "2.0 will be skipped");
  EXPECT_TRUE(f.w.take_events().empty());
}

// A skip settings.json cannot take: the roll-back answers as it does, every page is told, the
// skip is kept, and the next write of Loam's files writes it.
TEST(RollBack, ASkipSettingsJsonCannotTakeIsKeptToldAndWrittenNext) {
  RollBackWorld f;
  f.add_backup();
  f.let_go();
  const auto support = *f.w.inner->support_dir;
  testing::SettingsBlocked blocked(support);
  EXPECT_EQ(f.w.call("roll_back", f.args()), R"("1.9")");
  const auto skipped = std::map<std::string, std::string>{{"com.acme.tool", "2.0"}};
  EXPECT_EQ(f.w.inner->settings().skipped, skipped);
  EXPECT_FALSE(fs::exists(support / "settings.json"));
  const auto events = f.w.take_events();
  const auto told = "emit loam://save-failed " + nlohmann::json(testing::SettingsBlocked::kTold).dump();
  EXPECT_NE(std::ranges::find(events, told), events.end());
  blocked.lift();
  persist_state(f.w.desktop, *f.w.inner);
  EXPECT_EQ(loam_core::settings::load_settings(support).skipped, skipped);
}

TEST(RollBack, RefusalsInTheirOrderChangeNothing) {
  const struct {
    std::string what;
    bool home;
    bool updating;
    bool installed;
    bool backup;
    std::string error;
  } cases[] = {
      {"updates running", true, true, false, false, "Wait for the current updates to finish"},
      {"bundle gone", false, false, false, false, "that app is no longer installed"},
      {"no home folder", false, false, true, false, "Loam can't find your home folder"},
      {"no backup", true, false, true, false, "there's no backup of this app"},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    loam_core::testing::add_ditto(tools);
    tools.add(tool::pgrep, "", "", 1);
    CommandWorld w(c.home ? std::function<void(Seams&)>{} : without_home);
    const auto app = w.world.home / "Applications/Tool.app";
    if (c.installed) make_bundle(app, "com.acme.tool", "2.0");
    w.inner->updating = c.updating;
    EXPECT_EQ(w.call("roll_back", R"({"path":)" + quoted(app) + "}").error(), c.error) << c.what;
    EXPECT_EQ(w.inner->updating, c.updating) << c.what;
    EXPECT_EQ(w.inner->settings(), Settings{}) << c.what;
    EXPECT_TRUE(w.take_events().empty()) << c.what;
    if (w.inner->support_dir) {
      EXPECT_TRUE(loam_core::history::load(*w.inner->support_dir).empty()) << c.what;
    }
  }
}

TEST(RollBack, HoldsOffUpdatesAndBackupDeletionsWhileItRestores) {
  RollBackWorld f;
  f.add_backup();
  const auto rolling = f.w.send("roll_back", f.args());
  EXPECT_TRUE(f.asks(*rolling));
  EXPECT_TRUE(f.w.inner->updating);
  EXPECT_EQ(answer_at_once(f.w, "update_apps", R"({"ids":[]})"), loam_core::fail("An update is already running"));
  EXPECT_EQ(answer_at_once(f.w, "delete_backups", R"({"scope":"all"})"), loam_core::fail(commands::kWaitForUpdates));
  EXPECT_EQ(answer_at_once(f.w, "roll_back", f.args()), loam_core::fail(commands::kWaitForUpdates));
  f.let_go();
  EXPECT_EQ(rolling->wait(), R"("1.9")");
  EXPECT_FALSE(f.w.inner->updating);
  EXPECT_TRUE(fs::exists(f.w.inner->dirs->backups / "com.acme.tool/1.9/Tool.app"));
}

TEST(DeleteBackups, RemovesAllOrThoseOfAppsTheLastCompleteScanDidNotFind) {
  struct Case {
    std::string what;
    std::string scope;
    bool scanned;   // a full check has found the installed application
    bool checking;  // a new check has emptied the reports and stored another one so far
    std::string answer;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"all", "all", true, false, "2", {}},
      {"deleted", "deleted", true, false, "1", {"com.acme.tool"}},
      {"deleted before any check", "deleted", false, false, "0", {"com.acme.tool", "com.gone.app"}},
      {"deleted during a check", "deleted", true, true, "1", {"com.acme.tool"}},
      {"other scope", "Deleted", true, false, "0", {"com.acme.tool", "com.gone.app"}},
      {"empty scope", "", true, false, "0", {"com.acme.tool", "com.gone.app"}},
  };
  for (const auto& c : cases) {
    CommandWorld w;
    for (const auto* id : {"com.acme.tool", "com.gone.app"}) {
      make_bundle(w.inner->dirs->backups / id / "1.0/App.app", id, "1.0");
    }
    Report report;
    report.id = "/Applications/Tool.app";
    report.app.bundle_id = "com.acme.tool";
    w.inner->reports.emplace(report.id, report);  // also stored by a re-check before any scan
    if (c.scanned) w.inner->scanned = std::set<std::string>{"com.acme.tool"};
    if (c.checking) {
      w.inner->checking = true;
      w.inner->reports.clear();
      report.id = "/Applications/Other.app";
      report.app.bundle_id = "com.other";
      w.inner->reports.emplace(report.id, report);
    }
    EXPECT_EQ(w.call("delete_backups", R"({"scope":")" + c.scope + R"("})"), c.answer) << c.what;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(w.inner->dirs->backups)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.what;
    EXPECT_FALSE(w.inner->updating) << c.what;
    // The pages hear of it when something was removed.
    const std::vector<std::string> told = {"emit loam://backups-changed null"};
    EXPECT_EQ(w.take_events(), c.answer == "0" ? std::vector<std::string>{} : told) << c.what;
  }
}

TEST(DeleteBackups, KeepsThoseOfAnApplicationWhoseAsideCopyRecoveryHolds) {
  CommandWorld w;
  for (const auto* id : {"com.acme.tool", "com.gone.app"}) {
    make_bundle(w.inner->dirs->backups / id / "1.0/App.app", id, "1.0");
  }
  w.inner->scanned = std::set<std::string>{"com.acme.tool"};
  // Gone's old copy waits aside and its place's folder is gone, so recovery could not put it back:
  // the scan missed it, yet its backups may be the only way back.
  const auto aside = w.inner->dirs->staging / "aside-0.app";
  make_bundle(aside, "com.gone.app", "1.0");
  ASSERT_TRUE(loam_core::update::note_place(aside, w.world.home / "Gone/App.app"));
  EXPECT_EQ(w.call("delete_backups", R"({"scope":"deleted"})"), "0");
  EXPECT_TRUE(fs::exists(w.inner->dirs->backups / "com.gone.app/1.0/App.app"));
}

// Where no process can hold the installer lock, another Loam's roll-back could be reading the
// backups: nothing is deleted and the answer says why.
TEST(DeleteBackups, ALockNoProcessCanHoldRefusesIt) {
  for (const auto& c : loam_core::testing::UnholdableLock::kCases) {
    SCOPED_TRACE(c.name);
    CommandWorld w;
    make_bundle(w.inner->dirs->backups / "com.acme.tool/1.0/App.app", "com.acme.tool", "1.0");
    fs::remove(loam_core::update::installer_lock_file(w.inner->dirs->staging));  // left by the start
    const loam_core::testing::UnholdableLock unholdable(w.inner->dirs->staging, c.kind);
    EXPECT_EQ(w.call("delete_backups", R"({"scope":"all"})"), loam_core::fail(std::string(c.refusal)));
    EXPECT_TRUE(fs::exists(w.inner->dirs->backups / "com.acme.tool/1.0/App.app"));
    EXPECT_FALSE(w.inner->updating);
  }
}

TEST(DeleteBackups, RefusedWithoutAHomeFolderFirstThenWhileUpdatesRun) {
  {
    CommandWorld w(without_home);
    w.inner->updating = true;
    EXPECT_EQ(w.call("delete_backups", R"({"scope":"all"})").error(), "Loam can't find your home folder");
  }
  CommandWorld w;
  make_bundle(w.inner->dirs->backups / "com.acme.tool/1.0/App.app", "com.acme.tool", "1.0");
  w.inner->updating = true;
  EXPECT_EQ(w.call("delete_backups", R"({"scope":"all"})").error(), "Wait for the current updates to finish");
  EXPECT_TRUE(w.inner->updating);
  EXPECT_TRUE(fs::exists(w.inner->dirs->backups / "com.acme.tool/1.0/App.app"));
}

TEST(DeleteBackups, WaitsForTheInstallerLock) {
  CommandWorld w(real_pool);
  make_bundle(w.inner->dirs->backups / "com.acme.tool/1.0/App.app", "com.acme.tool", "1.0");
  std::shared_ptr<testing::CapturedReply> deleting;
  {
    loam_core::update::InstallerLock installing;
    deleting = w.send("delete_backups", R"({"scope":"all"})");
    EXPECT_TRUE(soon([&] { return w.inner->updating.load(); })) << "the deletion holds off update runs";
    EXPECT_EQ(answer_at_once(w, "update_apps", R"({"ids":[]})"), loam_core::fail("An update is already running"));
    EXPECT_FALSE(deleting->answered());
    EXPECT_TRUE(fs::exists(w.inner->dirs->backups / "com.acme.tool/1.0/App.app"));
  }
  EXPECT_EQ(deleting->wait(), "1");
}

TEST(BackupSummary, NothingCountsAsDeletedBeforeTheFirstCompleteScan) {
  for (const bool scanned : {false, true}) {
    CommandWorld w;
    make_bundle(w.inner->dirs->backups / "com.gone.app/1.0/Gone.app", "com.gone.app", "1.0");
    if (scanned) w.inner->scanned = std::set<std::string>{"com.acme.tool"};
    const auto summary = nlohmann::json::parse(*w.call("backup_summary"));
    EXPECT_EQ(summary["count"], 1) << scanned;
    EXPECT_GT(summary["totalBytes"], 0) << scanned;
    EXPECT_EQ(summary["deletedAppsBytes"], scanned ? summary["totalBytes"] : nlohmann::json(0)) << scanned;
  }
}

// An application the last scan missed counts as deleted only where the folder that held it reads
// without it: one on a drive that is unplugged keeps its backups and its bytes are not offered
// for deletion.
TEST(DeleteBackups, KeepsThoseOfAnApplicationWhoseFolderIsOutOfReach) {
  FakeTools tools;
  loam_core::testing::add_ditto(tools);
  CommandWorld w;
  w.inner->scanned = std::set<std::string>{"com.acme.tool"};
  const auto backups = w.inner->dirs->backups;
  make_bundle(backups / "com.acme.tool/1.0/Tool.app", "com.acme.tool", "1.0");
  const auto back_up = [&](const fs::path& bundle, const std::string& id) {
    make_bundle(bundle, id, "1.0");
    auto app = loam_core::app::InstalledApp::read(bundle);
    ASSERT_TRUE(app);
    const auto copy = loam_core::update::backup_app(backups, *app);
    ASSERT_TRUE(copy) << copy.error();
    fs::remove_all(bundle);
  };
  back_up(w.world.home / "Drive/Away.app", "com.away.app");
  back_up(w.world.home / "Apps/Gone.app", "com.gone.app");
  fs::rename(w.world.home / "Drive", w.world.home / "Drive unplugged");

  const auto summary = nlohmann::json::parse(*w.call("backup_summary"));
  const auto gone_bytes = loam_core::backups::dir_size(backups / "com.gone.app");
  EXPECT_EQ(summary["deletedAppsBytes"].get<std::uint64_t>(), gone_bytes);
  EXPECT_EQ(w.call("delete_backups", R"({"scope":"deleted"})"), "1");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(backups)) left.push_back(entry.path().filename());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"com.acme.tool", "com.away.app"}));
}

TEST(Commands, SnapshotDuringACheckWhileTenIconsAreMade) {
  FakeTools tools;
  tools.add_script(tool::sips, "printf 'PNG:%s' \"$6\" > \"$8\"\n");
  CommandWorld w(real_pool);
  std::vector<fs::path> apps;
  for (const std::string name : {"Alpha", "Beta"}) {
    const auto app = w.world.home / ("Applications/" + name + ".app");
    make_bundle(app, {{"CFBundleIdentifier", "com.acme." + name},
                      {"CFBundleShortVersionString", "1.0"},
                      {"CFBundleName", name},
                      {"CFBundleIconFile", "AppIcon"},
                      {"SUFeedURL", "https://feeds.test/" + name + ".xml"}});
    loam_core::testing::write_file(app / "Contents/Resources/AppIcon.icns", "icns");
    apps.push_back(app);
  }
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  w.world.test.web->set_hook([released](const std::string& url) {
    if (url.ends_with("Beta.xml")) released.wait_for(std::chrono::seconds(20));
  });

  const auto check = w.send("check_updates");
  const auto stored = [&] {
    std::lock_guard lock(w.inner->reports_lock);
    return w.inner->reports.size();
  };
  while (stored() == 0) std::this_thread::yield();

  std::vector<std::shared_ptr<testing::CapturedReply>> icons;
  for (int i = 0; i < 10; ++i) {
    icons.push_back(w.send("app_icon", R"({"path":)" + quoted(apps[i % 2]) + R"(,"iconFile":"AppIcon.icns"})"));
  }
  const auto snapshot = nlohmann::json::parse(*w.call("snapshot"));
  EXPECT_EQ(snapshot["checking"], true);
  ASSERT_EQ(snapshot["reports"].size(), 1u);
  EXPECT_EQ(snapshot["reports"][0]["app"]["name"], "Alpha");
  for (int i = 0; i < 10; ++i) {
    const auto icon = (apps[i % 2] / "Contents/Resources/AppIcon.icns").string();
    EXPECT_EQ(icons[i]->wait(), "\"data:image/png;base64," + loam_core::icon::base64("PNG:" + icon) + "\"") << i;
  }
  EXPECT_FALSE(check->answered());

  release.set_value();
  EXPECT_EQ(check->wait(), "2");
  const auto after = nlohmann::json::parse(*w.call("snapshot"));
  EXPECT_EQ(after["checking"], false);
  EXPECT_EQ(after["reports"].size(), 2u);
}

}  // namespace
}  // namespace loam_lib
