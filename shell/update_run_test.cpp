/*
 * Tests update runs at two levels: the pure helpers on sample reports, then whole runs through a
 * real updater that downloads a zip from a loopback server. RunWorld supplies the desktop, the
 * shared state and the clock, and ZipRelease adds an application with a downloadable update. The
 * last test interleaves a run, a check and a roll-back, using promises and a feed gate instead of
 * sleeps to fix the order of the threads.
 */
#include "shell/update_run.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/backups.hpp"
#include "core/history.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/phase_recorder.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/web_server.hpp"
#include "core/util/process.hpp"
#include "shell/check_run.hpp"
#include "shell/commands/async_commands.hpp"
#include "shell/testing/backup_folders.hpp"
#include "shell/testing/feed_gate.hpp"
#include "shell/testing/run_world.hpp"
#include "shell/testing/sample_reports.hpp"

namespace loam_lib {
namespace {

namespace check = loam_core::check;
namespace history = loam_core::history;
namespace update = loam_core::update;
using testing::sample_report;

// Each row changes the base entry only where its phase should, so a field altered by mistake fails
// the comparison of whole entries.
TEST(EntryFor, OneEntryPerFinalPhase) {
  auto job = *update::Job::from_report(sample_report("Foo", "1.0", "2.0"));
  // A job without a source must give an entry without one, not an empty name.
  auto no_source = job;
  no_source.source.reset();
  struct Case {
    std::string what;
    update::Job job;
    update::Phase phase;
    bool manual;
    // Empty for phases that are not final, which must make no entry.
    std::optional<history::Entry> entry;
  };
  const history::Entry base{.at = 77,
                            .id = "/Applications/Foo.app",
                            .bundle_id = "com.example.foo",
                            .name = "Foo",
                            .from = "1.0",
                            .to = "2.0",
                            .source = "sparkle",
                            .how = history::Trigger::manual,
                            .outcome = history::Outcome::updated,
                            .message = std::nullopt};
  // Copies the base before changing it, so the rows do not affect each other.
  auto with = [&](auto change) {
    history::Entry e = base;
    change(e);
    return e;
  };
  const Case cases[] = {
      {"done: the version found installed", job, update::phase::Done{"2.0.1"}, true,
       with([](history::Entry& e) { e.to = "2.0.1"; })},
      {"failed: the offered version and the text", job, update::phase::Failed{"disk full"}, true,
       with([](history::Entry& e) {
         e.outcome = history::Outcome::failed;
         e.message = "disk full";
       })},
      {"handoff with an empty text", job, update::phase::Handoff{""}, false,
       with([](history::Entry& e) {
         e.outcome = history::Outcome::handedOff;
         e.message = "";
         e.how = history::Trigger::automatic;
       })},
      {"no source", no_source, update::phase::Done{"2.0"}, true,
       with([](history::Entry& e) { e.source = std::nullopt; })},
      {"in progress", job, update::phase::Installing{}, true, std::nullopt},
      {"downloading", job, update::phase::Downloading{5, std::nullopt}, true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_for(c.job, c.phase, 77, c.manual), c.entry) << c.what;
}

TEST(MarkUpdated, ShowsWhatIsInstalledNow) {
  auto report = sample_report("Foo", "1.0", "2.0");
  report.app.build = "100";
  // Set only so that the test can see mark_updated clear it.
  report.hold = check::hold::Snoozed{5};
  auto expected = report;
  mark_updated(report, {"2.0", "200"});
  expected.status = check::Status::upToDate;
  expected.app.version = "2.0";
  expected.app.build = "200";
  expected.hold.reset();
  EXPECT_EQ(report, expected);

  // A report made after the update keeps its own offer.
  auto fresh = sample_report("Foo", "2.0", "2.1");
  // Version and build both equal what is installed, so the offer of 2.1 has to survive.
  fresh.app.build = "200";
  const auto before = fresh;
  mark_updated(fresh, {"2.0", "200"});
  EXPECT_EQ(fresh, before);
}

namespace fs = std::filesystem;
using testing::RunWorld;

// Zippy 1.0, installed and signed, offered as 2.0 in a zip archive from a loopback server whose
// answer waits for `release` once `reached` is set.
struct ZipRelease {
  // Works in order: install and sign 1.0, build and zip 2.0, serve the archive, then store a
  // report that offers it. The handler captures this, so the object must stay where it was built.
  explicit ZipRelease(RunWorld& w) {
    // The same signature goes on the installed and the offered bundle, so the signer does not
    // change with the update.
    const loam_core::testing::Signature team{.team = "TEAM0001"};
    id = w.add_app("Zippy", "1.0", "2.0");
    loam_core::testing::sign_bundle(id, team);
    const auto root = tmp / "zip";
    loam_core::testing::sign_bundle(
        loam_core::testing::make_bundle(root / "Zippy.app", {{"CFBundleIdentifier", "com.example.zippy"},
                                                             {"CFBundleShortVersionString", "2.0"}}),
        team);
    // Changes into the folder first, so that Zippy.app sits at the top of the archive without a
    // leading path.
    const auto zipped = loam_core::util::run_process(
        "/bin/sh", {"-c", "cd " + loam_core::testing::sh_quote(root.string()) + " && zip -qr ../Zippy.zip Zippy.app"});
    EXPECT_TRUE(zipped && zipped->status.success());
    bytes = loam_core::testing::read_file(tmp / "Zippy.zip");
    server.server().Get("/Zippy.zip", [this](const httplib::Request&, httplib::Response& res) {
      // Promises can be set and waited for only once, so a held release serves a single download.
      if (hold) {
        reached.set_value();
        release.get_future().wait();
      }
      res.set_content(bytes, "application/zip");
    });
    server.start();

    auto found = check::Finding{};
    found.source = check::Source::github;
    found.version = "2.0";
    found.is_update = true;
    found.download_url = server.url("/Zippy.zip");
    report.id = id;
    // Read from the bundle on disk, so the report starts out agreeing with what is installed.
    report.app = *loam_core::app::InstalledApp::read(id);
    report.status = check::Status::updateAvailable;
    report.best = found;
    report.findings = {found};
    report.install = check::install::Download{*found.download_url};
    // Stored directly, so a run can start without a check before it.
    w.inner->reports.emplace(id, report);
  }

  loam_core::testing::TempDir tmp;
  loam_core::testing::TestWebServer server;
  std::string id;
  std::string bytes;
  check::Report report;
  // Plain bool read on the server's thread, so it has to be set before the run that downloads
  // starts.
  bool hold = false;
  std::promise<void> reached;
  std::promise<void> release;
};

// Sorted, because the final phases of different jobs may arrive in any order.
std::vector<std::string> described(const Outcomes& outcomes) {
  std::vector<std::string> out;
  for (const auto& [id, phase] : outcomes) out.push_back(id + " " + loam_core::testing::describe(phase));
  std::ranges::sort(out);
  return out;
}

TEST(UpdateRun, ThroughTheUpdaterWithHistoryAndEvents) {
  RunWorld w;
  ZipRelease zippy(w);
  auto shop = sample_report("Shop");
  // An install that is only a web page ends as a handoff: the page is opened and nothing is
  // installed.
  shop.install = check::install::Website{"https://example.com/shop"};
  auto later = sample_report("Later", "2.0", "");
  for (const auto& r : {shop, later}) w.inner->reports.emplace(r.id, r);
  // An earlier backup of the installed version, old enough for the age limit: the run reuses it.
  const auto backups = w.inner->dirs->backups;
  const auto reused = testing::make_backup(backups, "com.example.zippy", "1.0", 1, 0, "Zippy");
  // The clock value that both history entries of the run must carry.
  w.test.now = 1'700'000'500;

  // Five ids make three jobs: Zippy twice and Shop, while Later offers nothing and "/nope" has no
  // report. The two Zippy jobs still end in one outcome, so two outcomes come back.
  const auto outcomes = run_updates(w.desktop, *w.inner, {zippy.id, zippy.id, later.id, shop.id, "/nope"}, true);
  ASSERT_TRUE(outcomes);
  EXPECT_EQ(described(*outcomes),
            (std::vector<std::string>{"/Applications/Shop.app handoff: Opened the download page", zippy.id + " done: 2.0"}));

  const auto events = w.take_events();
  // Makes sure that the first event and the last two, checked below, are different ones.
  ASSERT_GE(events.size(), 3u);
  // The list shows the jobs rather than the requested ids, with the repeated one kept.
  EXPECT_EQ(events.front(), "loam://update-started [\"" + zippy.id + "\",\"" + zippy.id + "\",\"" + shop.id + "\"]");
  EXPECT_EQ(std::vector(events.end() - 2, events.end()),
            (std::vector<std::string>{"loam://update-finished null", "loam://history-changed null"}));
  for (const auto& event : events) EXPECT_FALSE(event.starts_with("loam://report")) << event;
  EXPECT_NE(std::ranges::find(events, "loam://update {\"id\":\"" + zippy.id + "\",\"phase\":\"done\",\"version\":\"2.0\"}"),
            events.end());

  const auto history = loam_core::history::load(*w.inner->support_dir);
  ASSERT_EQ(history.size(), 2u);
  // Told apart by id, so the test does not depend on the order in which the two jobs ended.
  for (const auto& entry : history) {
    EXPECT_EQ(entry.at, 1'700'000'500u);
    EXPECT_EQ(entry.how, history::Trigger::manual);
    if (entry.id == zippy.id) {
      EXPECT_EQ(entry.outcome, history::Outcome::updated);
      EXPECT_EQ(entry.to, "2.0");
      EXPECT_EQ(entry.source, "github");
    } else {
      EXPECT_EQ(entry.outcome, history::Outcome::handedOff);
    }
  }
  const auto& updated = w.inner->reports.at(zippy.id);
  EXPECT_EQ(updated.status, check::Status::upToDate);
  EXPECT_EQ(updated.app.version, "2.0");
  // A handoff proves nothing about what is installed, so the offer stays open and is the one the
  // tray title counts.
  EXPECT_EQ(w.inner->reports.at(shop.id).status, check::Status::updateAvailable);
  EXPECT_FALSE(w.inner->updating);
  EXPECT_TRUE(fs::exists(reused)) << "the run's own pruning keeps the backup it used";
  EXPECT_EQ(w.desktop.tray("loam")->title, "1");

  // A run of the scheduler writes automatic entries.
  w.test.now = 1'700'000'600;
  ASSERT_TRUE(run_updates(w.desktop, *w.inner, {shop.id}, false));
  // The entry just written comes first, ahead of the two manual ones of the earlier run.
  EXPECT_EQ(loam_core::history::load(*w.inner->support_dir).front().how, history::Trigger::automatic);
}

// Pages wait for the closing events, so a run without jobs must send them as well, yet write no
// history.
TEST(UpdateRun, AnEmptyRunStillEndsWithItsEvents) {
  RunWorld w;
  const auto outcomes = run_updates(w.desktop, *w.inner, {"/nope"}, true);
  ASSERT_TRUE(outcomes);
  EXPECT_TRUE(outcomes->empty());
  EXPECT_EQ(w.take_events(), (std::vector<std::string>{"loam://update-started []", "loam://update-finished null",
                                                       "loam://history-changed null"}));
  EXPECT_FALSE(fs::exists(*w.inner->support_dir / "history.json"));
}

TEST(UpdateRun, RefusedWithoutAnUpdaterOrWhileOneRuns) {
  RunWorld w;
  // Stands for a run in progress. The refused call must leave the flag set, as it belongs to that
  // other run.
  w.inner->updating = true;
  const auto busy = run_updates(w.desktop, *w.inner, {}, true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), kUpdateRunning);
  EXPECT_TRUE(w.inner->updating);

  // Built without the folders an updater needs, so the run answers kNoHome.
  Inner homeless(w.test.seams(), loam_core::testing::forward_to(*w.test.web), nullptr, std::nullopt, std::nullopt,
                 Settings{}, State{});
  const auto refused = run_updates(w.desktop, homeless, {}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNoHome);
  // The missing updater is noticed before the flag is claimed.
  EXPECT_FALSE(homeless.updating);
  EXPECT_TRUE(w.desktop.calls().empty());
}

// The order is fixed step by step: the run stops in its download, the check reads version 1.0 and
// stops at its feed, the run finishes, the roll-back follows in the second case, and only then
// does the check store its report.
TEST(UpdateRun, ACheckStartedDuringTheInstallBringsNoStaleOffer) {
  // The check's late report for Zippy, read at 1.0, arrives after the update installed 2.0
  // and, in the second case, after the user rolled Zippy back to 1.0.
  for (const bool rolled_back : {false, true}) {
    SCOPED_TRACE(rolled_back ? "rolled back" : "updated");
    RunWorld w;
    ZipRelease zippy(w);
    zippy.hold = true;
    auto update = std::async(std::launch::async, [&] { return run_updates(w.desktop, *w.inner, {zippy.id}, true); });
    // Once the download has been asked for, the run has its jobs, so the check can empty the
    // reports without taking them away.
    zippy.reached.get_future().wait();

    // The check scans Zippy 1.0 and empties the reports, then waits while asking its feed (the
    // roll-back's re-check passes).
    testing::FeedGate gate(*w.test.web, RunWorld::feed_of("Zippy"), testing::FeedGate::Holds::first);
    auto check = std::async(std::launch::async, [&] { return run_check(w.desktop, *w.inner); });
    // From here the check holds a report of 1.0 and the map is empty, so the finishing run finds
    // no report to mark and can only leave its record for the check.
    gate.wait_reached();
    zippy.release.set_value();
    // Waits for the whole run, including its pruning, before the check may go on.
    const auto outcomes = update.get();
    ASSERT_TRUE(outcomes);
    EXPECT_EQ(described(*outcomes), (std::vector<std::string>{zippy.id + " done: 2.0"}));
    if (rolled_back) {
      // The answer is JSON text, hence the quotes around the version.
      EXPECT_EQ(commands::roll_back(w.desktop, *w.inner, zippy.id), "\"1.0\"");
    }
    gate.open();
    EXPECT_EQ(check.get(), 1u);

    const auto& report = w.inner->reports.at(zippy.id);
    if (rolled_back) {
      // The offer of 2.0 is true again after the roll-back, but it is held as skipped so that it
      // is not pressed on the user at once.
      EXPECT_EQ(report.status, check::Status::updateAvailable);
      EXPECT_EQ(report.app.version, "1.0");
      EXPECT_EQ(report.hold, check::Hold(check::hold::Skipped{"2.0"}));
    } else {
      EXPECT_EQ(report.status, check::Status::upToDate);
      EXPECT_EQ(report.app.version, "2.0");
      const auto left = loam_core::update::list_backups(w.inner->dirs->backups);
      ASSERT_EQ(left.size(), 1u) << "the run's backup survives the check's pruning";
      EXPECT_EQ(left[0].version, "1.0");
    }
    // Holds for both cases: one has no offer left, and in the other the skipped offer does not
    // count as pending.
    EXPECT_TRUE(w.inner->pending().empty());
  }
}

}  // namespace
}  // namespace loam_lib
