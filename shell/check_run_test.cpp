/*
 * Drives the check, the re-check, the re-applied choices and the pruning through their outward
 * effects: the calls a recording desktop collects, the reports and state kept in memory, and the
 * backups left on disk. The tests of the two pure steps pass their own clock and folder; the
 * others build a fresh world with its own applications, feeds, clock and folders. Taking the
 * recorded calls empties the record, so a test takes them after its setup and again after the step
 * it judges. Tests of overlapping work run the check on a second thread and stop it at a gate or
 * pause point, so the order of events is fixed rather than left to timing.
 */
#include "shell/check_run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/backups.hpp"
#include "core/testing/backup_copies.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/unholdable_lock.hpp"
#include "core/update/installer_lock.hpp"
#include "core/update/job.hpp"
#include "core/update/recovery.hpp"
#include "shell/testing/backup_folders.hpp"
#include "shell/testing/feed_gate.hpp"
#include "shell/testing/pause_point.hpp"
#include "shell/testing/run_world.hpp"
#include "shell/testing/sample_reports.hpp"
#include "shell/tray.hpp"

namespace loam_lib {
namespace {

namespace check = loam_core::check;
namespace fs = std::filesystem;
using loam_core::settings::Settings;
using testing::make_backup;
using testing::sample_report;

// Each case gives the stored report, the settings, the hold expected afterwards and whether a copy
// comes back. The copy is the signal to send the report again, so a hold that stays equal must
// yield none, while a moved snooze (2000 to 3000) must yield one though the kind of hold is the
// same. A snooze that ends exactly at `now` counts as over.
TEST(ReappliedReport, CopyOnlyWhenTheHoldChanged) {
  constexpr std::uint64_t now = 1000;
  auto settings_with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  // Builds the report of an update from 1.0 to 2.0 with the given hold already stored, as an
  // earlier check would have left it.
  auto held = [](std::optional<check::Hold> hold) {
    auto r = sample_report("Foo", "1.0", "2.0");
    r.hold = hold;
    return r;
  };
  const std::string id = "com.example.foo";
  struct Case {
    std::string what;
    check::Report stored;
    Settings settings;
    std::optional<check::Hold> hold_after;
    bool copied;
  };
  const Case cases[] = {
      {"nothing held, no choice", held(std::nullopt), Settings{}, std::nullopt, false},
      {"newly skipped", held(std::nullopt), settings_with([&](Settings& s) { s.skipped[id] = "2.0"; }),
       check::hold::Skipped{"2.0"}, true},
      {"same skip", held(check::hold::Skipped{"2.0"}), settings_with([&](Settings& s) { s.skipped[id] = "2.0"; }),
       check::hold::Skipped{"2.0"}, false},
      {"skip lifted", held(check::hold::Skipped{"2.0"}), Settings{}, std::nullopt, true},
      {"snooze moved", held(check::hold::Snoozed{2000}),
       settings_with([&](Settings& s) { s.snoozed[id] = 3000; }), check::hold::Snoozed{3000}, true},
      {"snooze over at now", held(check::hold::Snoozed{2000}),
       settings_with([&](Settings& s) { s.snoozed[id] = now; }), std::nullopt, true},
      {"snooze became a pin", held(check::hold::Snoozed{2000}), settings_with([&](Settings& s) { s.pinned[id] = 1; }),
       check::hold::Pinned{1}, true},
      {"up to date is never held", sample_report("Foo", "2.0", ""),
       settings_with([&](Settings& s) { s.skipped[id] = "2.0"; }), std::nullopt, false},
  };
  // Taken by value because reapplied_report changes the report in place and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    const auto copy = reapplied_report(c.stored, c.settings, now);
    EXPECT_EQ(c.stored.hold, c.hold_after);
    ASSERT_EQ(copy.has_value(), c.copied);
    if (copy) {
      // The copy must carry the new hold, so it is compared with the report after the change.
      EXPECT_EQ(*copy, c.stored);
    }
  }
}

// The size limit is 0 throughout, so only age and the installed set decide. With 30 days,
// com.a/0.9 goes at 90 days while the kept com.a/1.0 stays at 60. With only com.b installed,
// com.a/0.9 and com.gone/1.0 go, and com.a/1.0 stays again although its application is missing.
TEST(PruneKeeping, KeptBackupsSurviveEveryRuleAndTakeTheirRoomFirst) {
  constexpr std::int64_t day = 86400;
  constexpr std::int64_t now = 100 * day;
  struct Case {
    std::string what;
    std::uint32_t days;
    // No set means that the installed applications are unknown, which differs from an empty set:
    // nothing is removed as missing.
    std::optional<loam_core::backups::BundleIds> installed;
    std::vector<std::string> left;  // bundle id/version, in listing order
  };
  // com.a/1.0 is old and kept; com.a/0.9 is old; com.b/1.0 is new; com.gone/1.0 is new.
  const Case cases[] = {
      {"age", 30, std::nullopt, {"com.a/1.0", "com.b/1.0", "com.gone/1.0"}},
      {"not installed", 0, loam_core::backups::BundleIds{"com.b"}, {"com.a/1.0", "com.b/1.0"}},
      {"no set removes nothing", 0, std::nullopt, {"com.a/1.0", "com.a/0.9", "com.b/1.0", "com.gone/1.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loam_core::testing::TempDir dir;
    const auto kept = make_backup(dir.path(), "com.a", "1.0", now - 60 * day);
    make_backup(dir.path(), "com.a", "0.9", now - 90 * day);
    make_backup(dir.path(), "com.b", "1.0", now - day);
    make_backup(dir.path(), "com.gone", "1.0", now - day);
    prune_keeping(dir.path(), c.days, 0, c.installed, now, {kept});
    std::vector<std::string> left;
    for (const auto& b : loam_core::update::list_backups(dir.path())) left.push_back(b.bundle_id + "/" + b.version);
    // Both sides are sorted, so the comparison is about which backups are left and not about their
    // order.
    std::ranges::sort(left);
    auto expected = c.left;
    std::ranges::sort(expected);
    EXPECT_EQ(left, expected);
  }
}

// Kept backups use up the limit first, then the others from newest to oldest. At 8000, 6400 + 800
// + 800 fits exactly and all stay. At 7500, 1100 bytes are left after the kept one: com.c fits,
// and the remaining 300 are too few for com.b. At 1000 the kept backup alone is over the limit, so
// both others go and it still stays. 0 means no limit.
TEST(PruneKeeping, SizeLimitCountsKeptBackupsFirst) {
  struct Case {
    std::uint64_t cap;
    bool b_left;
    bool c_left;
  };
  // Kept: 6400 bytes, made first; com.b: 800 bytes, then com.c: 800 bytes.
  const Case cases[] = {{8000, true, true}, {7500, false, true}, {1000, false, false}, {0, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    loam_core::testing::TempDir dir;
    const auto kept = make_backup(dir.path(), "com.a", "2.0", 50, 6400);
    make_backup(dir.path(), "com.b", "1.0", 60, 800);
    make_backup(dir.path(), "com.c", "1.0", 70, 800);
    // Days are 0 and no installed set is given, so the size limit is the only rule at work.
    prune_keeping(dir.path(), 0, c.cap, std::nullopt, 100, {kept});
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(fs::exists(dir / "com.b"), c.b_left);
    EXPECT_EQ(fs::exists(dir / "com.c"), c.c_left);
  }
}

// Copies the ids under reports_lock, so the result can be compared after the lock is released. The
// caller must not hold that lock already.
std::set<std::string> stored_ids(const Inner& inner) {
  std::lock_guard lock(inner.reports_lock);
  std::set<std::string> ids;
  for (const auto& [id, report] : inner.reports) ids.insert(id);
  return ids;
}

// Picks the calls with this prefix and keeps their order, which the tests of event order rely on.
std::vector<std::string> calls_starting(const std::vector<std::string>& calls, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& call : calls) {
    if (call.starts_with(prefix)) found.push_back(call);
  }
  return found;
}

// Runs once with notifications on and once with them off; everything but the notification itself
// must come out the same.
TEST(CheckRun, EventsReportsStateAndOneNotification) {
  for (const bool notify : {true, false}) {
    SCOPED_TRACE(notify);
    testing::RunWorld w;
    loam_core::settings::Settings settings;
    settings.notify = notify;
    // Saved before the calls are taken, so what saving sends is not counted among the events of
    // the check.
    save_settings(w.desktop, *w.inner, settings);
    (void)w.desktop.take_calls();
    const auto alpha = w.add_app("Alpha", "1.0", "2.0");
    const auto beta = w.add_app("Beta", "3.0", "3.0");
    // The report of an application deleted since the last check, and backups of it and of Alpha.
    w.inner->reports.emplace("/Applications/Gone.app", sample_report("Gone"));
    const auto backups = w.inner->dirs->backups;
    make_backup(backups, "com.example.alpha", "0.9", 1'700'000'000);
    make_backup(backups, "com.example.gone", "1.0", 1'700'000'000);
    // No scan has run yet, so there is no set of installed applications to compare with, and
    // Gone's backup must survive this call.
    prune_backups(*w.inner);
    EXPECT_EQ(loam_core::update::list_backups(backups).size(), 2u) << "before any scan nothing counts as deleted";
    // Only 123 seconds after the backups were made, so Gone's backup cannot go for its age: its
    // removal below shows that the scan's result was used.
    w.test.now = 1'700'000'123;

    EXPECT_EQ(run_check(w.desktop, *w.inner), 2u);
    const auto calls = w.desktop.take_calls();
    auto events = calls_starting(calls, "emit ");
    // One start, one report for each of the two applications, and one finish.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(events[0].starts_with("emit loam://check-started [{\"path\":\"" + alpha + "\""));
    EXPECT_NE(events[0].find("\"path\":\"" + beta + "\""), std::string::npos);
    EXPECT_EQ(events[3], "emit loam://check-finished 1700000123");
    // The reports come from parallel workers and may arrive in either order. Only the two in the
    // middle are sorted, so the start and finish events are still checked by position.
    std::ranges::sort(events.begin() + 1, events.begin() + 3);
    EXPECT_TRUE(events[1].starts_with("emit loam://report {\"id\":\"" + alpha + "\""));
    EXPECT_TRUE(events[2].starts_with("emit loam://report {\"id\":\"" + beta + "\""));
    // The stored report of Gone.app must have been dropped, as the scan did not find it.
    EXPECT_EQ(stored_ids(*w.inner), (std::set<std::string>{alpha, beta}));

    EXPECT_EQ(calls_starting(calls, "notify ").size(), notify ? 1u : 0u);
    {
      std::lock_guard lock(w.inner->state_lock);
      EXPECT_EQ(w.inner->state.last_check, 1'700'000'123u);
      // The announced version is recorded under the bundle id even when notifications are off.
      // Beta has no newer version and gets no entry.
      EXPECT_EQ(w.inner->state.notified, (std::map<std::string, std::string>{{"com.example.alpha", "2.0"}}));
    }
    // Read back from disk, to show that the state was saved and not only changed in memory.
    EXPECT_EQ(loam_core::settings::load_state(*w.inner->support_dir).last_check, 1'700'000'123u);
    EXPECT_FALSE(w.inner->checking);
    EXPECT_EQ(calls_starting(calls, "set_tray_title"), (std::vector<std::string>{"set_tray_title loam 1"}));
    // The backups of the application the scan no longer finds are pruned.
    const auto left = loam_core::update::list_backups(backups);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].bundle_id, "com.example.alpha");

    // The next check announces nothing new.
    EXPECT_EQ(run_check(w.desktop, *w.inner), 2u);
    EXPECT_TRUE(calls_starting(w.desktop.take_calls(), "notify ").empty());
  }
}

// Beta lives on a drive, linked from the Applications folder; Gamma was deleted from the
// Applications folder; Old's backup was made before backups recorded where the application was.
// With the drive unplugged, a check keeps every backup of Beta, even one past the age limit, and
// Old's; with the drive back, the next check prunes by the usual rules.
TEST(PruneBackups, AnApplicationFolderOutOfReachKeepsItsBackups) {
  constexpr std::int64_t day = 86400;
  constexpr std::int64_t now = 1'700'000'000;
  testing::RunWorld w;
  save_settings(w.desktop, *w.inner, [] {
    Settings s;
    s.backup_days = 30;
    return s;
  }());
  w.test.now = now;
  w.add_app("Alpha", "1.0");
  const auto drive = w.world.home.path() / "Drive";
  loam_core::testing::make_bundle(drive / "Beta.app", "com.example.beta", "1.0");
  fs::create_directory_symlink(drive / "Beta.app", w.apps() / "Beta.app");
  const auto gamma = loam_core::testing::make_bundle(w.apps() / "Gamma.app", "com.example.gamma", "1.0");
  const auto backups = w.inner->dirs->backups;
  // Makes a real backup, which records the folder the application was in. The path is made
  // canonical first, so Beta's record names the drive and not the link's folder. The version is
  // changed after reading to file the copy as an older one, and the time is set afterwards to give
  // it its age.
  const auto back_up = [&](const fs::path& bundle, const std::string& version, std::int64_t made) {
    auto app = loam_core::app::InstalledApp::read(fs::canonical(bundle));
    ASSERT_TRUE(app);
    app->version = version;
    const auto copy = loam_core::update::backup_app(backups, *app);
    ASSERT_TRUE(copy) << copy.error();
    loam_core::testing::set_backup_made(copy->parent_path(), made);
  };
  back_up(w.apps() / "Beta.app", "0.8", now - 60 * day);
  back_up(w.apps() / "Beta.app", "0.9", now - day);
  back_up(gamma, "0.9", now - day);
  // Deleted only after its backup was made, since the backup needs the bundle to read and copy.
  fs::remove_all(gamma);
  make_backup(backups, "com.example.old", "1.0", now - day);
  const auto left = [&] {
    std::vector<std::string> found;
    for (const auto& b : loam_core::update::list_backups(backups)) found.push_back(b.bundle_id + "/" + b.folder);
    std::ranges::sort(found);
    return found;
  };

  // Renaming the drive leaves the link in place but pointing at nothing, as unplugging would.
  fs::rename(drive, w.world.home.path() / "Drive unplugged");
  EXPECT_EQ(run_check(w.desktop, *w.inner), 1u);
  // Beta's 0.8 is 60 days old against a limit of 30 and still stays. Gamma's backup goes, because
  // its folder can be read and lacks it. Old's place is unknown, so it may be on the missing drive
  // and stays too.
  EXPECT_EQ(left(), (std::vector<std::string>{"com.example.beta/0.8", "com.example.beta/0.9", "com.example.old/1.0"}));

  fs::rename(w.world.home.path() / "Drive unplugged", drive);
  EXPECT_EQ(run_check(w.desktop, *w.inner), 2u);
  // With nothing out of reach, Beta's 0.8 goes for its age and Old's backup because no scan finds
  // its application. Beta's 0.9, one day old, is within the limit.
  EXPECT_EQ(left(), (std::vector<std::string>{"com.example.beta/0.9"}));
}

// Alpha, backed up in the Applications folder, is moved into a drive's folder: the check finds it
// there and its backups follow it. With the drive unplugged, a check keeps them; with the drive
// back and Alpha deleted from it, the usual rules prune them.
TEST(PruneBackups, BackupsFollowAnApplicationMovedToADrive) {
  constexpr std::int64_t day = 86400;
  constexpr std::int64_t now = 1'700'000'000;
  testing::RunWorld w;
  w.test.now = now;
  w.add_app("Alpha", "1.0");
  w.add_app("Beta", "1.0");  // so each scan finds something
  const auto backups = w.inner->dirs->backups;
  // The backups are one and two days old, so their age does not decide anything here.
  for (const auto& [version, made] : {std::pair{"0.8", now - 2 * day}, std::pair{"0.9", now - day}}) {
    auto app = loam_core::app::InstalledApp::read(w.apps() / "Alpha.app");
    ASSERT_TRUE(app);
    app->version = version;
    const auto copy = loam_core::update::backup_app(backups, *app);
    ASSERT_TRUE(copy) << copy.error();
    loam_core::testing::set_backup_made(copy->parent_path(), made);
  }
  const auto drive = w.apps() / "Drive";
  const auto unplugged = w.world.home.path() / "Drive unplugged";
  const auto left = [&] {
    std::vector<std::string> found;
    for (const auto& b : loam_core::update::list_backups(backups)) found.push_back(b.folder);
    std::ranges::sort(found);
    return found;
  };

  // The drive's folder lies inside the Applications folder, so the scan still finds Alpha after
  // the move.
  fs::create_directories(drive);
  fs::rename(w.apps() / "Alpha.app", drive / "Alpha.app");
  EXPECT_EQ(run_check(w.desktop, *w.inner), 2u);
  // This is what saves the backups in the next step. Had the records still named the Applications
  // folder, which can be read and lacks Alpha, the check with the drive unplugged would take Alpha
  // for deleted.
  for (const auto& b : loam_core::update::list_backups(backups)) EXPECT_EQ(b.app_folder, drive) << b.folder;

  fs::rename(drive, unplugged);
  EXPECT_EQ(run_check(w.desktop, *w.inner), 1u);
  EXPECT_EQ(left(), (std::vector<std::string>{"0.8", "0.9"}));

  fs::rename(unplugged, drive);
  // Now the recorded folder is there again and lacks Alpha, so Alpha counts as deleted.
  fs::remove_all(drive / "Alpha.app");
  EXPECT_EQ(run_check(w.desktop, *w.inner), 1u);
  EXPECT_TRUE(left().empty());
}

// An application that is there but does not read (a copy under way, without its Info.plist yet;
// an Info.plist that cannot be read) is out of reach, not deleted: a check keeps its backups.
// Once it is gone, they go.
TEST(PruneBackups, AnApplicationThatDoesNotReadKeepsItsBackups) {
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"no Info.plist yet", [](const fs::path& bundle) { fs::remove(bundle / "Contents/Info.plist"); }},
      {"an Info.plist that cannot be read",
       [](const fs::path& bundle) {
         fs::remove(bundle / "Contents/Info.plist");
         // A folder in place of the file: the name exists, but there is no file content to read.
         fs::create_directories(bundle / "Contents/Info.plist");
       }},
  };
  for (const auto& [what, unread] : cases) {
    SCOPED_TRACE(what);
    testing::RunWorld w;
    w.add_app("Alpha", "1.0");
    const auto backups = w.inner->dirs->backups;
    auto app = loam_core::app::InstalledApp::read(w.apps() / "Alpha.app");
    ASSERT_TRUE(app);
    app->version = "0.9";
    ASSERT_TRUE(loam_core::update::backup_app(backups, *app));
    w.add_app("Beta", "1.0");  // so the scan finds something

    unread(w.apps() / "Alpha.app");
    // Only Beta is counted: Alpha's bundle is still on disk but is not an application the scan can
    // read.
    EXPECT_EQ(run_check(w.desktop, *w.inner), 1u);
    EXPECT_EQ(loam_core::update::list_backups(backups).size(), 1u);

    fs::remove_all(w.apps() / "Alpha.app");
    EXPECT_EQ(run_check(w.desktop, *w.inner), 1u);
    EXPECT_TRUE(loam_core::update::list_backups(backups).empty());
  }
}

// Where no process can hold the installer lock, a check's prune removes nothing and says why on
// standard error; the next check, with the lock to be had again, prunes.
TEST(PruneBackups, ALockNoProcessCanHoldIsToldAndTriedAgainAtTheNextCheck) {
  for (const auto& c : loam_core::testing::UnholdableLock::kCases) {
    if (c.kind == loam_core::testing::UnholdableLock::Kind::replaced) continue;  // always held by another
    SCOPED_TRACE(c.name);
    testing::RunWorld w;
    w.add_app("Alpha", "1.0");
    const auto backups = w.inner->dirs->backups;
    make_backup(backups, "com.example.gone", "1.0", 1'700'000'000);
    // Removed so that the spoiled lock below can be set up in its place.
    fs::remove(loam_core::update::installer_lock_file(w.inner->dirs->staging));  // left by the start
    {
      // The lock stays unholdable for this block only; the check after the block finds it usable
      // again.
      const loam_core::testing::UnholdableLock unholdable(w.inner->dirs->staging, c.kind);
      EXPECT_EQ(prune_backups(*w.inner), loam_core::fail(std::string(c.refusal)));
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(run_check(w.desktop, *w.inner), 1u);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(c.refusal) + "\n");
      // The pages are told too, as of a save that failed.
      const auto calls = w.desktop.calls();
      EXPECT_NE(std::ranges::find(calls, "emit loam://save-failed " + nlohmann::json(c.refusal).dump()), calls.end());
      EXPECT_EQ(loam_core::update::list_backups(backups).size(), 1u);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_check(w.desktop, *w.inner), 1u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(loam_core::update::list_backups(backups).empty());
  }
}

// The backup is 700,000,000 seconds old, about 8,100 days, so it would go for its age at once.
// That it stays while the lock is held shows that the prune was skipped, and the same call prunes
// it once the block ends.
TEST(PruneBackups, SkippedWhileAnInstallerWorks) {
  testing::RunWorld w;
  const auto backups = w.inner->dirs->backups;
  make_backup(backups, "com.example.alpha", "0.9", 1'000'000'000);
  w.test.now = 1'700'000'000;
  {
    loam_core::update::InstallerLock installer;
    prune_backups(*w.inner);
    EXPECT_EQ(loam_core::update::list_backups(backups).size(), 1u);
  }
  prune_backups(*w.inner);
  EXPECT_TRUE(loam_core::update::list_backups(backups).empty());
}

// While settings.json cannot be read, the defaults (30 days) stand in for the user's 90 and
// nothing is pruned, by a check or otherwise; once it reads, a check prunes by the user's days.
TEST(PruneBackups, NoneByDefaultsThatStandInForSettingsThatCouldNotBeRead) {
  constexpr std::uint64_t day = 86400, now = 1'700'000'000;
  testing::RunWorld w;
  w.add_app("Alpha", "1.0");
  const auto support = *w.inner->support_dir;
  Settings users;
  users.backup_days = 90;
  ASSERT_TRUE(loam_core::settings::save_settings(support, users));
  // Unread at start: a pipe stands where the file is.
  fs::rename(support / "settings.json", support / "users.json");
  // The user's file is moved aside, not overwritten, so it can be put back unchanged. A named pipe
  // has a directory entry but is not a regular file, so the settings exist and yet cannot be read.
  ASSERT_EQ(::mkfifo((support / "settings.json").c_str(), 0600), 0);
  // Set by hand, because the world was already built before the file was made unreadable.
  w.inner->settings_unread = true;
  const auto backups = w.inner->dirs->backups;
  make_backup(backups, "com.example.alpha", "0.8", now - 100 * day);
  make_backup(backups, "com.example.alpha", "0.9", now - 40 * day);
  w.test.now = now;
  const auto versions = [&] {
    std::vector<std::string> found;
    for (const auto& b : loam_core::update::list_backups(backups)) found.push_back(b.folder);
    std::ranges::sort(found);
    return found;
  };

  prune_backups(*w.inner);
  EXPECT_EQ(run_check(w.desktop, *w.inner), 1u);
  EXPECT_EQ(versions(), (std::vector<std::string>{"0.8", "0.9"}));
  EXPECT_FALSE(w.inner->settings_read());

  fs::remove(support / "settings.json");
  fs::rename(support / "users.json", support / "settings.json");
  // The check itself reads the settings again before it prunes; no other call is needed.
  EXPECT_EQ(run_check(w.desktop, *w.inner), 1u);
  EXPECT_TRUE(w.inner->settings_read());
  EXPECT_EQ(w.inner->settings().backup_days, 90u);
  EXPECT_EQ(versions(), (std::vector<std::string>{"0.9"}));
}

// Settings read at last bring the user's choices and places at once: the report of a version
// the user skipped goes out held, the Dock icon goes, and the pages hear the settings.
TEST(UsersSettings, ReadAtLastTheHoldsAndTheDockFollowThem) {
  testing::RunWorld w;
  auto report = sample_report("Alpha", "1.0", "2.0");
  w.inner->reports.emplace(report.id, report);
  const auto support = *w.inner->support_dir;
  fs::create_directories(support);
  ASSERT_EQ(::mkfifo((support / "settings.json").c_str(), 0600), 0);
  w.inner->settings_unread = true;
  (void)w.desktop.take_calls();

  EXPECT_FALSE(users_settings(w.desktop, *w.inner));
  EXPECT_TRUE(w.desktop.take_calls().empty());

  Settings users;
  users.skipped[report.app.bundle_id] = "2.0";
  users.show_in_dock = false;
  fs::remove(support / "settings.json");
  ASSERT_TRUE(loam_core::settings::save_settings(support, users));
  EXPECT_TRUE(users_settings(w.desktop, *w.inner));
  const auto calls = w.desktop.take_calls();
  // Checked with ASSERT because the next lines index the first three calls.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "emit loam://settings-changed " + loam_core::settings::to_json(users));
  EXPECT_EQ(calls[1], "set_activation_policy accessory");
  EXPECT_TRUE(calls[2].starts_with("emit loam://report {\"id\":\"" + report.id + "\"")) << calls[2];
  EXPECT_EQ(w.inner->reports.at(report.id).hold, check::Hold(check::hold::Skipped{"2.0"}));

  EXPECT_TRUE(users_settings(w.desktop, *w.inner));
  EXPECT_TRUE(calls_starting(w.desktop.take_calls(), "emit ").empty()) << "read once";
}

// The scan does not find Gone, which would normally remove its backup. The copy set aside in the
// staging folder marks the application as held by recovery, and that protects its backups.
TEST(PruneBackups, KeepsEveryBackupOfAnApplicationRecoveryHolds) {
  namespace fs = std::filesystem;
  testing::RunWorld w;
  w.add_app("Alpha", "1.0");
  const auto backups = w.inner->dirs->backups;
  const auto staging = w.inner->dirs->staging;
  make_backup(backups, "com.example.gone", "1.0", 1'700'000'000);
  // Gone's old copy waits aside: its place could not take it back, so the scan does not find it.
  const fs::path aside = staging / "aside-0.app";
  loam_core::testing::make_full_bundle(aside, "com.example.gone", "1.0");
  // Notes where the copy belongs. That folder does not exist, so the copy cannot simply be put
  // back.
  ASSERT_TRUE(loam_core::update::note_place(aside, w.world.home.path() / "Gone/Gone.app"));

  EXPECT_EQ(run_check(w.desktop, *w.inner), 1u);
  EXPECT_EQ(loam_core::update::list_backups(backups).size(), 1u) << "the only way back stays";

  // With the copy gone nothing holds the application any more. The prune after it works from the
  // scan of the check above, so no new scan is needed.
  fs::remove_all(staging);
  prune_backups(*w.inner);
  EXPECT_TRUE(loam_core::update::list_backups(backups).empty());
}

// A scan that overlaps an install may miss an application that is only being replaced. The check
// still answers its count, but the installed set stays empty until a scan runs undisturbed.
TEST(CheckRun, OnlyAScanNoInstallOverlappedTellsWhatWasDeleted) {
  testing::RunWorld w;
  w.add_app("Alpha", "1.0");
  {
    // An installer works through the whole check, on a thread of its own.
    std::promise<void> held;
    std::promise<void> release;
    std::thread installer([&] {
      loam_core::update::InstallerLock lock;
      held.set_value();
      // Keeps the lock held until the check has returned.
      release.get_future().wait();
    });
    // Without this wait the check could start before the installer has the lock, and the scan
    // would not overlap it.
    held.get_future().wait();
    EXPECT_EQ(run_check(w.desktop, *w.inner), 1u);
    release.set_value();
    installer.join();
  }
  EXPECT_TRUE(w.inner->installed_bundle_ids().empty());
  EXPECT_EQ(run_check(w.desktop, *w.inner), 1u);
  EXPECT_EQ(w.inner->installed_bundle_ids(), (std::set<std::string>{"com.example.alpha"}));
}

// The gate stops the first check while it fetches Alpha's feed. The second call is made on this
// thread, so if it waited for the first instead of refusing, the gate would never open and the
// test would hang.
TEST(CheckRun, ASecondCheckIsRefusedAtOnce) {
  testing::RunWorld w;
  w.add_app("Alpha", "1.0", "2.0");
  testing::FeedGate gate(*w.test.web, testing::RunWorld::feed_of("Alpha"));
  auto first = std::async(std::launch::async, [&] { return run_check(w.desktop, *w.inner); });
  gate.wait_reached();
  (void)w.desktop.take_calls();

  const auto second = run_check(w.desktop, *w.inner);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kCheckRunning);
  EXPECT_TRUE(w.desktop.calls().empty()) << "the refused check sends nothing";
  // The refused check must not clear the flag that belongs to the running one.
  EXPECT_TRUE(w.inner->checking);

  gate.open();
  EXPECT_EQ(first.get(), 1u);
  EXPECT_FALSE(w.inner->checking);
  // The end-of-run refresh already shows the idle state.
  const auto menu = w.desktop.tray("loam")->menu;
  const auto check = std::ranges::find(menu, std::string("check"), &MenuItem::id);
  ASSERT_NE(check, menu.end());
  EXPECT_EQ(check->text, "Check Now");
  EXPECT_TRUE(check->enabled);
}

// The choice comes while the feed is still being fetched, so re-applying finds no report to hold.
// The check must therefore use the settings as they are when the report arrives, not as they were
// when it started.
TEST(CheckRun, AChoiceMadeWhileTheCheckRunsHoldsItsLateReports) {
  testing::RunWorld w;
  const auto alpha = w.add_app("Alpha", "1.0", "2.0");
  testing::FeedGate gate(*w.test.web, testing::RunWorld::feed_of("Alpha"));
  auto check = std::async(std::launch::async, [&] { return run_check(w.desktop, *w.inner); });
  gate.wait_reached();
  // As the skip choice does it: store the settings, then apply them to the stored reports.
  (void)change_settings(w.desktop, *w.inner, [](Settings& s) { s.skipped["com.example.alpha"] = "2.0"; });
  reapply_choices(w.desktop, *w.inner);
  gate.open();
  EXPECT_EQ(check.get(), 1u);

  EXPECT_EQ(w.inner->reports.at(alpha).hold, check::Hold(check::hold::Skipped{"2.0"}));
  EXPECT_TRUE(w.inner->pending().empty());
  // A held update is not pending, so the tray shows no count.
  EXPECT_EQ(w.desktop.tray("loam")->title, std::nullopt);
}

TEST(CheckRun, AChoiceMadeWhileAReportIsStoredHoldsIt) {
  testing::RunWorld w;
  const auto alpha = w.add_app("Alpha", "1.0", "2.0");
  testing::PausePoint storing(w.test, "store report");
  auto check = std::async(std::launch::async, [&] { return run_check(w.desktop, *w.inner); });
  storing.wait_reached();
  // Alpha's report has its choices applied and is about to be stored when the user skips 2.0.
  (void)change_settings(w.desktop, *w.inner, [](Settings& s) { s.skipped["com.example.alpha"] = "2.0"; });
  // Run on a thread of its own: the paused check may hold reports_lock, and waiting for that lock
  // here would keep the resume below from being reached.
  auto reapplied = std::async(std::launch::async, [&] { reapply_choices(w.desktop, *w.inner); });
  testing::wait_ended_or_held(reapplied, w.inner->reports_lock);
  storing.resume();
  reapplied.get();
  EXPECT_EQ(check.get(), 1u);

  EXPECT_EQ(w.inner->reports.at(alpha).hold, check::Hold(check::hold::Skipped{"2.0"}));
  EXPECT_TRUE(w.inner->pending().empty());
}

// Differs from the test before it in the moment of the pause and in that nothing re-applies the
// choice afterwards, so only the storing step can bring the hold.
TEST(CheckRun, AChoiceMadeWhileAReportWaitsToBeStoredHoldsIt) {
  testing::RunWorld w;
  const auto alpha = w.add_app("Alpha", "1.0", "2.0");
  testing::PausePoint locked(w.test, "report to store");
  auto check = std::async(std::launch::async, [&] { return run_check(w.desktop, *w.inner); });
  locked.wait_reached();
  // Alpha's report is checked and waits to be stored when the user skips 2.0. The choice's own
  // re-apply found no stored report to hold, so storing the report must apply the choice.
  (void)change_settings(w.desktop, *w.inner, [](Settings& s) { s.skipped["com.example.alpha"] = "2.0"; });
  locked.resume();
  EXPECT_EQ(check.get(), 1u);

  EXPECT_EQ(w.inner->reports.at(alpha).hold, check::Hold(check::hold::Skipped{"2.0"}));
  EXPECT_TRUE(w.inner->pending().empty());
}

// A path with no application must leave no trace: no event, no tray call, no stored report. For a
// real one the stored skip is applied before the report is sent, so a single event is enough.
TEST(Recheck, StoresAndSendsOneReportOrNothing) {
  testing::RunWorld w;
  const auto alpha = w.add_app("Alpha", "1.0", "2.0");
  save_settings(w.desktop, *w.inner, [] {
    Settings s;
    s.skipped["com.example.alpha"] = "2.0";
    return s;
  }());
  (void)w.desktop.take_calls();

  recheck(w.desktop, *w.inner, (w.apps() / "Missing.app").string());
  EXPECT_TRUE(w.desktop.take_calls().empty());
  EXPECT_TRUE(stored_ids(*w.inner).empty());

  recheck(w.desktop, *w.inner, alpha);
  const auto calls = w.desktop.take_calls();
  EXPECT_EQ(calls_starting(calls, "emit ").size(), 1u);
  EXPECT_EQ(calls_starting(calls, "set_tray_menu").size(), 1u);
  EXPECT_EQ(w.inner->reports.at(alpha).hold, check::Hold(check::hold::Skipped{"2.0"}));
  // Only a full run counts as a check, so the time of the last one stays unset.
  EXPECT_FALSE(w.inner->state.last_check);
}

// Of the three reports only Beta's gains a hold, so one event goes out. Alpha and Gamma stay
// pending, which gives the count of 2 in the tray title. The second call finds every hold as it
// should be and sends no report.
TEST(ReapplyChoices, ResendsExactlyTheChangedReports) {
  testing::RunWorld w;
  for (const char* name : {"Alpha", "Beta", "Gamma"}) {
    auto report = sample_report(name);
    w.inner->reports.emplace(report.id, report);
  }
  save_settings(w.desktop, *w.inner, [] {
    Settings s;
    s.snoozed["com.example.beta"] = 1'800'000'000;
    s.skipped["com.example.gamma"] = "1.5";  // not the offered version: holds nothing
    return s;
  }());
  (void)w.desktop.take_calls();
  reapply_choices(w.desktop, *w.inner);
  const auto calls = w.desktop.take_calls();
  const auto events = calls_starting(calls, "emit ");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("emit loam://report {\"id\":\"/Applications/Beta.app\""));
  EXPECT_EQ(calls_starting(calls, "set_tray_title"), (std::vector<std::string>{"set_tray_title loam 2"}));

  reapply_choices(w.desktop, *w.inner);
  EXPECT_EQ(calls_starting(w.desktop.take_calls(), "emit ").size(), 0u) << "nothing changed";
}

}  // namespace
}  // namespace loam_lib
