/*
 * Drives the scheduler's loop and its single passes against a simulated clock, web feed, desktop
 * and tool set, and checks what they start, save and announce. Most tests build a SelfUpdateWorld,
 * wrap it in a ScriptedPass whose steps replace the check and the update run, call pass_at with a
 * chosen time, then read the recorded calls and the state. The self-update check is not scripted:
 * it asks the world's web, so requests for kLatestRelease count it. The world must outlive its
 * script, which holds a reference to it.
 */
#include "shell/scheduler.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <mutex>

#include "core/settings/state.hpp"
#include "core/util/tools.hpp"
#include "shell/check_run.hpp"
#include "shell/scheduler_rules.hpp"
#include "shell/testing/offers.hpp"
#include "shell/testing/release_feed.hpp"

namespace loam_lib {
namespace {

namespace phase = loam_core::update::phase;
namespace tool = loam_core::util::tool;
using testing::kLatestRelease;
using testing::SelfUpdateWorld;
using Strings = std::vector<std::string>;

// Large enough that the tests can subtract hours from it without wrapping the unsigned value.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint64_t kHour = 3600;
constexpr std::uint64_t kDay = 86'400;

// The calls of one kind the fake desktop saw, without the kind.
Strings calls_of(const testing::FakeDesktop& desktop, std::string_view kind) {
  Strings found;
  // The trailing space keeps a kind from matching a longer word that starts the same way; "exit 0"
  // asked for as "exit" gives "0".
  const std::string prefix = std::string(kind) + " ";
  for (const auto& call : desktop.calls()) {
    // A call recorded without arguments gives an empty string, so it still counts in the result.
    if (call.starts_with(prefix)) found.push_back(call.substr(prefix.size()));
    else if (call == kind) found.emplace_back();
  }
  return found;
}

// Reads the state back from disk, which shows that a change was saved and not only made in memory;
// state_of gives the memory side.
State saved_state(const SelfUpdateWorld& world) { return loam_core::settings::load_state(*world.inner->support_dir); }

// Copies the state under its lock, so the caller can compare it without holding the lock.
State state_of(Inner& inner) {
  std::lock_guard lock(inner.state_lock);
  return inner.state;
}

// A pass whose check, pending reports and update run are scripted: the check records the
// clock and sets lastCheck as a check run does, the update run records its ids and answers
// `outcomes`. Loam is not found in a bundle, so a self-install is refused.
struct ScriptedPass {
  explicit ScriptedPass(SelfUpdateWorld& world) : world(world) {}

  // The steps capture `this`, so the script must stay in place while they are in use. Most fields
  // are read when a step runs and may be set after this call.
  PassSteps steps() {
    return {
        .check = [this](Desktop&, Inner& inner) -> loam_core::Result<std::uint64_t> {
          const std::uint64_t now = world.test.now;
          // Recorded before the scripted error is looked at, so a refused check still counts as
          // asked for, while last_check stays as it was.
          checks.push_back(now);
          if (check_error) return loam_core::fail(*check_error);
          std::lock_guard lock(inner.state_lock);
          inner.state.last_check = now;
          return 0;
        },
        .pending = [this](const Inner&) { return pending; },
        .update = [this](Desktop&, Inner& inner, Strings ids) -> loam_core::Result<Outcomes> {
          runs.push_back(ids);
          // Called with no lock taken here, so the hook can take the locks of `inner` itself.
          if (during_run) during_run(inner);
          return outcomes;
        },
        .self_install = world.steps_for(own_bundle),
    };
  }
  void pass_at(std::uint64_t now) {
    world.test.now = now;
    scheduler_pass(world.desktop, *world.inner, steps());
  }

  SelfUpdateWorld& world;
  std::optional<std::string> check_error;
  std::vector<Report> pending;
  Outcomes outcomes;
  std::function<void(Inner&)> during_run;
  // Handed to steps_for when steps() is called, unlike the fields read as the steps run, so set it
  // before pass_at.
  std::optional<std::filesystem::path> own_bundle;
  std::vector<std::uint64_t> checks;
  std::vector<Strings> runs;
};

// Thrown by the fake sleep to leave scheduler_loop. It does not derive from std::exception, so a
// handler for that type would not swallow it.
struct StopLoop {};

TEST(SchedulerLoop, FirstPassAfterThirtySecondsThenSixtyAfterEachPass) {
  constexpr std::uint64_t kStart = kNow;
  // One sleep of 30 seconds and 51 of 60, the last of which throws, leave room for 51 passes. Pass
  // 0 is at 30 s and, after its ten-minute check, pass k is at 630 + 60k; pass 50 is at 3630 s,
  // exactly an hour after the first check began.
  constexpr std::size_t kSleeps = 52;
  Strings sleeps;
  std::vector<std::uint64_t> passes;
  // The seams are given to the constructor, before `world` can be used, so they reach it through
  // this pointer. Neither may run until it is set below.
  SelfUpdateWorld* world_ptr = nullptr;
  SelfUpdateWorld world(true, [&](Seams& seams) {
    seams.now = [&] {
      // Each reading of the clock through the seam is noted as a pass. The scripted check reads
      // world.test.now directly and so adds none.
      passes.push_back(world_ptr->test.now);
      return world_ptr->test.now.load();
    };
    seams.sleep = [&](std::chrono::seconds duration) {
      sleeps.push_back(std::to_string(duration.count()));
      // Moves the clock instead of waiting, so an hour of passes takes no real time.
      world_ptr->test.now += duration.count();
      if (sleeps.size() == kSleeps) throw StopLoop{};
    };
  });
  world_ptr = &world;
  world.inner->stored_settings.check_every_hours = 1;
  world.test.now = kStart;
  ScriptedPass script(world);
  auto steps = script.steps();
  // The wrapper below needs its own copy of the scripted check; calling steps.check from inside it
  // would call the wrapper again without end.
  const auto check = steps.check;
  // Each check takes ten minutes.
  steps.check = [&](Desktop& desktop, Inner& inner) {
    auto answer = check(desktop, inner);
    // The clock moves only after the check has stored its time, so last_check holds the start of
    // the check and the next one is counted from there.
    world.test.now += 600;
    return answer;
  };

  EXPECT_THROW(scheduler_loop(world.desktop, world.inner, steps), StopLoop);
  EXPECT_EQ(sleeps.front(), "30");
  EXPECT_EQ(Strings(sleeps.begin() + 1, sleeps.end()), Strings(kSleeps - 1, "60"));
  // Stops the test here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(passes.size(), kSleeps - 1);
  EXPECT_EQ(passes[0], kStart + 30);
  EXPECT_EQ(passes[1], kStart + 30 + 600 + 60);  // after the check ended
  EXPECT_EQ(passes[2], kStart + 30 + 600 + 120);
  // The next check an hour after the first one began, at the first pass from then on.
  EXPECT_EQ(script.checks, (std::vector<std::uint64_t>{kStart + 30, kStart + 30 + 600 + 60 * 50}));
  // The passes cover about an hour, far less than the day between self-update checks, so the feed
  // is asked once.
  EXPECT_EQ(world.test.web->count(kLatestRelease), 1u);
}

TEST(SchedulerPass, ScheduledCheckWhenDueAndIdle) {
  struct Case {
    const char* name;
    std::uint32_t every_hours;
    std::optional<std::uint64_t> last_check;
    bool checking;
    bool updating;
    bool checked;
  };
  // Six hours are 21,600 seconds: a check that old is due, one of 21,599 seconds is not. With the
  // clock set back, last_check lies 100 seconds ahead; a plain unsigned subtraction would wrap to
  // a huge age and make the check look due.
  const Case cases[] = {
      {"first launch", 6, std::nullopt, false, false, true},
      {"due", 6, kNow - 6 * kHour, false, false, true},
      {"a second early", 6, kNow - 6 * kHour + 1, false, false, false},
      {"turned off", 0, std::nullopt, false, false, false},
      {"clock set back", 1, kNow + 100, false, false, false},
      {"clock set back, caught up", 1, kNow - kHour, false, false, true},
      {"a check runs", 6, std::nullopt, true, false, false},
      {"an update runs", 6, std::nullopt, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so the counts start from zero and no state carries over.
    SelfUpdateWorld world;
    world.inner->stored_settings.check_every_hours = c.every_hours;
    world.inner->state.last_check = c.last_check;
    world.inner->checking = c.checking;
    world.inner->updating = c.updating;
    ScriptedPass script(world);
    script.pending = {testing::offer_for(world.home.path() / "Applications", "a")};
    script.pass_at(kNow);
    EXPECT_EQ(script.checks.size(), c.checked ? 1u : 0u);
    // The update run follows the check here because automatic updates are on by default and one
    // report is pending.
    EXPECT_EQ(script.runs.size(), c.checked ? 1u : 0u);
    // The daily self-update check goes on whatever the scheduled check did.
    EXPECT_EQ(world.test.web->count(kLatestRelease), 1u);
  }
}

TEST(SchedulerPass, AutomaticUpdatesFollowOnlyTheirOwnCheck) {
  using loam_core::settings::QuietHours;
  struct Case {
    const char* name;
    bool auto_update;
    std::optional<QuietHours> quiet;
    std::optional<std::string> hour;  // what `date +%H` prints; none: it fails
    std::optional<std::string> check_error;
    bool updated;
  };
  // The quiet hours are when updates may run: 22 to 6 passes midnight, so 23 lies inside and 12
  // outside. An hour that cannot be read does not hold updates back, but a refused check does.
  const Case cases[] = {
      {"after the check", true, std::nullopt, "12", std::nullopt, true},
      {"automatic updates off", false, std::nullopt, "12", std::nullopt, false},
      {"inside the quiet hours", true, QuietHours{22, 6}, "23", std::nullopt, true},
      {"outside the quiet hours", true, QuietHours{22, 6}, "12", std::nullopt, false},
      {"hour unreadable", true, QuietHours{22, 6}, std::nullopt, std::nullopt, true},
      {"check refused", true, std::nullopt, "12", "A check is already running", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdateWorld world;
    world.inner->stored_settings.auto_update = c.auto_update;
    world.inner->stored_settings.quiet_hours = c.quiet;
    // The hour comes from the date tool and not from the simulated clock, so the same kNow serves
    // every case.
    if (c.hour) world.tools.add(tool::date, *c.hour + "\n");
    else world.tools.add(tool::date, "", "date: no clock", 1);
    ScriptedPass script(world);
    script.check_error = c.check_error;
    const auto apps = world.home.path() / "Applications";
    script.pending = {testing::offer_for(apps, "b"), testing::offer_for(apps, "a")};
    script.pass_at(kNow);
    // One run with both ids in the order they were pending, "b" before "a", not a run for each.
    const std::vector<Strings> expected{{script.pending[0].id, script.pending[1].id}};
    EXPECT_EQ(script.runs, c.updated ? expected : std::vector<Strings>{});
  }
}

TEST(SchedulerPass, UserCheckStartingAfterTheIdleTestWins) {
  SelfUpdateWorld world;
  ScriptedPass script(world);
  script.pending = {testing::offer_for(world.home.path() / "Applications", "a")};
  auto steps = script.steps();
  // Stays empty if the pass never reaches the check, which tells that apart from a refusal.
  std::optional<loam_core::Result<std::uint64_t>> refused;
  // The flag is set inside the step, when the pass has already found nothing running. The real
  // run_check then has to refuse by itself.
  steps.check = [&](Desktop& desktop, Inner& inner) {
    inner.checking = true;  // the user's check has just begun
    refused = run_check(desktop, inner);
    return *refused;
  };
  world.test.now = kNow;
  scheduler_pass(world.desktop, *world.inner, steps);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, loam_core::Result<std::uint64_t>(loam_core::fail("A check is already running")));
  // A refused check must not clear a flag it did not set, or another check could start beside the
  // user's.
  EXPECT_TRUE(world.inner->checking);  // still the user's
  EXPECT_TRUE(script.runs.empty());
  EXPECT_EQ(world.test.web->count(kLatestRelease), 1u);
}

TEST(SchedulerPass, FailuresRecordedAndAnnounced) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, loam_core::update::Phase>> outcomes;  // by application name
    bool notify;
    std::optional<std::string> notification;
    std::map<std::string, std::string> auto_failed;
  };
  const loam_core::update::Phase done = phase::Done{"2.0"};
  const loam_core::update::Phase failed = phase::Failed{"the download failed"};
  const loam_core::update::Phase handoff = phase::Handoff{"Finish in the App Store"};
  const std::map<std::string, std::string> none;
  // Done and failed outcomes are counted in the message; a handoff is neither counted nor recorded
  // as failed. So two failures and a handoff read "Updated 0; 2 need you", and handoffs alone
  // announce nothing. Turning notifications off silences the message but still records the
  // failure.
  const Case cases[] = {
      {"one updated", {{"a", done}}, true, "Loam | Updated 1 app.", none},
      {"three updated", {{"a", done}, {"b", done}, {"c", done}}, true, "Loam | Updated 3 apps.", none},
      {"two updated, one failed", {{"a", done}, {"c", failed}, {"b", done}}, true,
       "Loam | Updated 2; 1 need you. See History in Loam.", {{"com.example.c", "2.0"}}},
      {"two failed", {{"b", failed}, {"a", failed}, {"c", handoff}}, true,
       "Loam | Updated 0; 2 need you. See History in Loam.", {{"com.example.a", "2.0"}, {"com.example.b", "2.0"}}},
      {"all handed off", {{"a", handoff}, {"b", handoff}}, true, std::nullopt, none},
      {"nothing finished", {}, true, std::nullopt, none},
      {"notifications off", {{"a", done}, {"c", failed}}, false, std::nullopt, {{"com.example.c", "2.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdateWorld world;
    world.inner->stored_settings.notify = c.notify;
    world.inner->stored_settings.auto_skip_open = false;
    // An earlier failure that the pass must keep unless "a" fails again, even when "a" is updated.
    world.inner->state.auto_failed = {{"com.example.a", "1.5"}};
    ScriptedPass script(world);
    const auto apps = world.home.path() / "Applications";
    std::map<std::string, std::string> ids;
    for (const char* name : {"a", "b", "c"}) {
      script.pending.push_back(testing::offer_for(apps, name));
      ids[name] = script.pending.back().id;
    }
    for (const auto& [name, final_phase] : c.outcomes) script.outcomes.emplace_back(ids[name], final_phase);
    // While the run goes on, a check by the user finds a newer offer for every application.
    script.during_run = [&](Inner& inner) {
      std::lock_guard lock(inner.reports_lock);
      for (auto report : script.pending) {
        // The run tried 2.0, and that version must be recorded for a failure even though the
        // stored reports offer 3.0 by the time the run answers.
        report.best->version = "3.0";
        inner.reports[report.id] = report;
      }
    };
    script.pass_at(kNow);

    ASSERT_EQ(script.runs.size(), 1u);
    auto expected_failed = c.auto_failed;
    // Adds the earlier entry only where the case has none of its own: "two failed" expects 2.0 for
    // "a", the others keep 1.5.
    expected_failed.try_emplace("com.example.a", "1.5");
    EXPECT_EQ(state_of(*world.inner).auto_failed, expected_failed);
    EXPECT_EQ(saved_state(world).auto_failed, expected_failed);
    EXPECT_EQ(calls_of(world.desktop, "notify"), c.notification ? Strings{*c.notification} : Strings{});
  }
}

TEST(SchedulerPass, DailySelfUpdateCheck) {
  SelfUpdateWorld world;
  ScriptedPass script(world);
  // Zero turns the scheduled check off, which leaves the self-update check alone in these passes.
  world.inner->stored_settings.check_every_hours = 0;
  // The time of the check is saved before the feed is asked.
  std::vector<std::optional<std::uint64_t>> saved_when_asked;
  // Reads the state file at the moment of the request, so a time saved only after the answer would
  // show up as missing or old.
  world.test.web->set_hook([&](const std::string& url) {
    if (url == kLatestRelease) saved_when_asked.push_back(saved_state(world).last_self_check);
  });
  // The first request fails, yet it uses up the day: the passes 60 and 86,399 seconds later ask
  // nothing, and the one at 86,400 asks again.
  world.test.web->set_error(kLatestRelease, kLatestRelease + ": timeout");

  script.pass_at(kNow);
  script.pass_at(kNow + 60);
  script.pass_at(kNow + kDay - 1);
  EXPECT_EQ(saved_when_asked, (std::vector<std::optional<std::uint64_t>>{kNow}));
  EXPECT_TRUE(calls_of(world.desktop, "emit").empty());

  testing::publish_release(*world.test.web, "0.4.0", false);
  script.pass_at(kNow + kDay);
  EXPECT_EQ(saved_when_asked, (std::vector<std::optional<std::uint64_t>>{kNow, kNow + kDay}));
  EXPECT_EQ(calls_of(world.desktop, "emit"),
            Strings{"loam://self-update " + loam_core::selfupdate::to_json(testing::release_status("0.4.0", false)).dump()});
  EXPECT_EQ(testing::stored_status(*world.inner), testing::release_status("0.4.0", false));
  // Not installable: nothing more happens.
  EXPECT_TRUE(world.prepared.empty());
  EXPECT_EQ(state_of(*world.inner).self_install_failed, std::nullopt);
}

TEST(SchedulerPass, AutomaticSelfInstall) {
  struct Case {
    const char* name;
    bool auto_update;
    bool notify;
    bool update_running;
    bool installable;
    bool installed;
  };
  const Case cases[] = {
      {"installs and exits", true, true, false, true, true},
      {"installs quietly", true, false, false, true, true},
      {"automatic updates off", false, true, false, true, false},
      {"an update runs", true, true, true, true, false},
      {"cannot verify it", true, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdateWorld world;
    world.inner->stored_settings.check_every_hours = 0;
    world.inner->stored_settings.auto_update = c.auto_update;
    world.inner->stored_settings.notify = c.notify;
    world.inner->updating = c.update_running;
    testing::publish_release(*world.test.web, "0.4.0", c.installable);
    ScriptedPass script(world);
    // Without a bundle of its own the install would be refused in every case, which would hide
    // what the other conditions do.
    script.own_bundle = world.make_own_bundle();
    script.pass_at(kNow);

    EXPECT_EQ(world.handed_over.size(), c.installed ? 1u : 0u);
    EXPECT_EQ(calls_of(world.desktop, "exit"), c.installed ? Strings{"0"} : Strings{});
    const bool told = c.installed && c.notify;
    EXPECT_EQ(calls_of(world.desktop, "notify"), told ? Strings{"Loam | Updating Loam to 0.4.0."} : Strings{});
    if (told) {
      EXPECT_TRUE(world.desktop.calls().back() == "exit 0");  // the notification comes first
    }
    // A recorded version bars later automatic attempts, so an install that was never tried must
    // leave none behind.
    EXPECT_EQ(state_of(*world.inner).self_install_failed, std::nullopt);
  }
}

// While settings.json cannot be read, the defaults that stand in for the user's settings
// (automatic installs on) install nothing: no update after the pass's check, no Loam of its own.
// A pass that finds the file readable again goes by what it holds.
TEST(SchedulerPass, NothingInstallsOnDefaultsThatStandInForSettingsThatCouldNotBeRead) {
  struct Case {
    const char* name;
    std::optional<bool> file_auto_update;  // none: the file still cannot be read
    bool installs;
  };
  const Case cases[] = {
      {"still unread", std::nullopt, false},
      {"read again: automatic installs on", true, true},
      {"read again: automatic installs off", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdateWorld world;
    const auto settings_file = *world.inner->support_dir / "settings.json";
    if (c.file_auto_update) {
      // Only auto_update differs from the defaults, so the cases differ in nothing else the file
      // holds.
      Settings users;
      users.auto_update = *c.file_auto_update;
      ASSERT_TRUE(loam_core::settings::save_settings(*world.inner->support_dir, users));
    } else {
      std::filesystem::create_directories(settings_file.parent_path());
      // A named pipe exists at the path but is not a regular file, which keeps this case apart
      // from settings that are simply missing.
      ASSERT_EQ(::mkfifo(settings_file.c_str(), 0600), 0);
    }
    world.inner->settings_unread = true;
    world.tools.add(tool::date, "12\n");
    testing::publish_release(*world.test.web, "0.4.0");
    ScriptedPass script(world);
    script.own_bundle = world.make_own_bundle();
    const auto apps = world.home.path() / "Applications";
    script.pending = {testing::offer_for(apps, "a")};
    script.pass_at(kNow);

    // Unread settings hold back installs only; the check itself still runs in each case.
    EXPECT_EQ(script.checks.size(), 1u);
    EXPECT_EQ(script.runs.size(), c.installs ? 1u : 0u);
    EXPECT_EQ(world.handed_over.size(), c.installs ? 1u : 0u);
    EXPECT_EQ(world.inner->settings_read(), c.file_auto_update.has_value());
  }
}

TEST(SchedulerPass, RefusedSelfInstallIsNotRetriedForThatVersion) {
  SelfUpdateWorld world;
  world.inner->stored_settings.check_every_hours = 0;
  testing::publish_release(*world.test.web, "0.4.0");
  ScriptedPass script(world);
  script.own_bundle = world.make_own_bundle();
  world.prepare_error = "the update is an installer package; install it by hand";
  script.pass_at(kNow);
  EXPECT_EQ(world.prepared.size(), 1u);
  EXPECT_EQ(state_of(*world.inner).self_install_failed, "0.4.0");
  EXPECT_EQ(saved_state(world).self_install_failed, "0.4.0");
  // A failed install must release the flag, or the updates that wait for it would stay blocked.
  EXPECT_FALSE(world.inner->updating);

  // With the error gone, only the remembered version can stop the second attempt. The feed is
  // still asked again the next day.
  world.prepare_error.reset();
  script.pass_at(kNow + kDay);
  EXPECT_EQ(world.test.web->count(kLatestRelease), 2u);
  EXPECT_EQ(world.prepared.size(), 1u);  // the same version is not tried again
  EXPECT_TRUE(calls_of(world.desktop, "exit").empty());

  // The interface's command still tries it.
  EXPECT_EQ(install_self_update_body(world.desktop, *world.inner, world.steps_for(script.own_bundle)),
            std::string("null"));

  // A newer release is installed automatically.
  SelfUpdateWorld later;
  later.inner->stored_settings.check_every_hours = 0;
  // As if 0.4.0 had been refused earlier; the bar holds for that version alone, so 0.4.1 goes
  // through.
  later.inner->state.self_install_failed = "0.4.0";
  testing::publish_release(*later.test.web, "0.4.1");
  ScriptedPass next(later);
  next.own_bundle = later.make_own_bundle();
  next.pass_at(kNow);
  EXPECT_EQ(later.prepared, Strings{"co.larchmere.loam 0.3.3 -> 0.4.1"});
  EXPECT_EQ(calls_of(later.desktop, "exit"), Strings{"0"});
}

}  // namespace
}  // namespace loam_lib
