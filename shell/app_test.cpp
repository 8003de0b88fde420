/*
 * Runs start-up, the usage ping and Quit against a fake desktop, and checks the recorded desktop
 * calls, the threads asked for and the files left in the support folder. A test makes a
 * ShellWorld, adjusts the Seams it gives and passes them to build_inner or run; work and the exit
 * code are queued on the desktop beforehand, because run comes back only after the loop has ended.
 * Threads asked for through the world's own start_thread are held by name until run_threads plays
 * them, so a start can be checked apart from what its threads do. The Quit tests put the real
 * end_process in place and run in a child process, after which the parent reads the files the
 * child left in the folder both share.
 */
#include "shell/app.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "core/history.hpp"
#include "core/scan.hpp"
#include "core/settings.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/thread_starts.hpp"
#include "core/testing/unholdable_lock.hpp"
#include "core/update/installer_lock.hpp"
#include "core/update/job.hpp"
#include "core/update/recovery.hpp"
#include "core/util/process.hpp"
#include "shell/check_run.hpp"
#include "shell/config.hpp"
#include "shell/glyph.hpp"
#include "shell/testing/settings_blocked.hpp"
#include "shell/testing/test_seams.hpp"

namespace loam_lib {
namespace {

using Calls = std::vector<std::string>;
using loam_core::feedback::UsageEvent;
using loam_lib::testing::FakeDesktop;
using loam_lib::testing::ShellWorld;

// The expected window lines are built from the same configuration that start-up uses, so a changed
// size or title needs no edit in the call lists below.
const std::string kPopoverLine = FakeDesktop::describe(config::popover_window());
const std::string kMainLine = FakeDesktop::describe(config::main_window());

TEST(Glyph, IsA44PixelBlackTemplateOnTransparency) {
  auto image = decode_png(menu_bar_glyph());
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 44u);
  EXPECT_EQ(image->height, 44u);
  // Four bytes a pixel, red, green, blue and alpha: 44 * 44 * 4 = 7744 bytes.
  ASSERT_EQ(image->rgba.size(), 44u * 44 * 4);
  int opaque = 0;
  for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
    // The OR of the three colour bytes is 0 only when each of them is 0. A template image carries
    // its shape in the alpha channel alone.
    EXPECT_EQ(image->rgba[i] | image->rgba[i + 1] | image->rgba[i + 2], 0) << "black only";
    // Counts fully opaque pixels; a softened edge pixel with alpha 254 or less adds nothing.
    opaque += image->rgba[i + 3] == 255;
  }
  EXPECT_GT(opaque, 200);
  // Byte 3 is the alpha of the first pixel, the image's top left corner.
  EXPECT_EQ(image->rgba[3], 0) << "transparent corner";
}

// Runs once for each Dock setting, which changes a single line of the expected calls, the
// activation policy.
TEST(Start, SetsUpInOrderAndSavesTheStateBeforeThePing) {
  struct Case {
    bool show_in_dock;
    const char* policy;
  };
  for (const auto& [show_in_dock, policy] :
       {Case{true, "set_activation_policy regular"}, Case{false, "set_activation_policy accessory"}}) {
    ShellWorld world;
    auto support = *loam_core::settings::support_dir();
    loam_core::settings::Settings settings;
    settings.show_in_dock = show_in_dock;
    // Saved before run, because build_inner reads the settings from the support folder while it
    // makes the shared state.
    ASSERT_TRUE(loam_core::settings::save_settings(support, settings));

    Seams seams = world.test.seams();
    std::vector<std::pair<std::string, bool>> state_saved_at_start;
    // The original starter is captured by value under the name start. Calling seams.start_thread
    // inside the lambda would call the lambda itself without end. Each request notes whether
    // state.json exists at that moment, before the request is passed on.
    seams.start_thread = [&, start = seams.start_thread](std::string_view what,
                                                         std::function<void()> body) {
      state_saved_at_start.emplace_back(what, std::filesystem::exists(support / "state.json"));
      return start(what, std::move(body));
    };
    world.desktop.exit(0);  // the loop ends right after setup
    EXPECT_EQ(run(world.desktop, seams), 0);
    EXPECT_EQ(world.test.ended(), 0);

    // The order is the point here. The exit stands first because it was queued before run; the
    // main window and all that follow come after "run", since setup works inside the started loop.
    // The policy is set after both windows and the icon exist, and the refresh comes last.
    EXPECT_EQ(world.desktop.calls(),
              (Calls{"exit 0", "start Loam 0.3.3", "run", "create_window " + kMainLine,
                     "create_tray loam image=44x44 template=true tooltip=Loam "
                     "menu_on_left_click=false",
                     "create_window " + kPopoverLine, policy,
                     // the first refresh of the icon
                     "set_tray_visible loam true", "set_tray_title loam (none)",
                     "set_tray_tooltip loam Loam — Everything is up to date",
                     "set_tray_menu loam summary=Everything is up to date (disabled) / --- / "
                     "update_all=Update All (0) (disabled) [CmdOrCtrl+U] / check=Check Now "
                     "[CmdOrCtrl+R] / --- / open=Open Loam / quit=Quit Loam [CmdOrCtrl+Q]"}));
    // True in both pairs means the launch bookkeeping had reached the disk before either thread
    // was asked for, so a ping cannot overtake the saved state.
    EXPECT_EQ(state_saved_at_start,
              (std::vector<std::pair<std::string, bool>>{{"scheduler", true},
                                                         {"usage ping", true}}));
    // The ping's body is still held and has not run. The version is therefore recorded by setup,
    // while install_counted waits for a ping that succeeds.
    const auto state = loam_core::settings::load_state(support);
    EXPECT_EQ(state.last_version, "0.3.3") << "a first launch counts as an install";
    EXPECT_FALSE(state.install_counted);
  }
}

// A start-up thread that cannot start is left out with its message on standard error; the icon
// and the event loop come up all the same.
TEST(Start, GoesOnWithoutTheThreadsThatCannotStart) {
  // The thread names to refuse, and the names that must still reach the world's starter, in order.
  struct Case {
    std::vector<std::string> refused;
    std::vector<std::string> started;
  };
  const Case cases[] = {
      {{"scheduler"}, {"usage ping"}},
      {{"usage ping"}, {"scheduler"}},
      {{"scheduler", "usage ping"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused.front() + (c.refused.size() > 1 ? " and more" : ""));
    ShellWorld world;
    Seams seams = world.test.seams();
    // Stays false throughout, so the starter built on it refuses each start it is given.
    const std::atomic<bool> no_threads{false};
    // Two starters sit side by side: held is the world's own, which records the name, and refusing
    // goes through start_detached, whose failure prints the message looked for below. Both are
    // made before the assignment, so neither leads back to this lambda.
    seams.start_thread = [&, held = seams.start_thread,
                          refusing = start_detached(loam_core::testing::starting_while(no_threads))](
                             std::string_view what, std::function<void()> body) {
      return std::ranges::find(c.refused, what) != c.refused.end() ? refusing(what, std::move(body)) : held(what, std::move(body));
    };
    world.desktop.exit(0);  // the loop ends right after setup
    ::testing::internal::CaptureStderr();
    const int code = run(world.desktop, seams);
    const std::string told = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(world.test.ended(), 0);
    std::string expected;
    // One message line for each refused thread: with both refused the same text is expected twice,
    // and nothing else may be printed.
    for (std::size_t i = 0; i < c.refused.size(); ++i) expected += std::string(loam_core::testing::kNoThread) + "\n";
    EXPECT_EQ(told, expected);
    EXPECT_EQ(world.test.started(), c.started);
    const auto calls = world.desktop.calls();
    ASSERT_FALSE(calls.empty());
    // Setting the menu is the last step of the first refresh, so finding it as the last call shows
    // that the icon was completed despite the refusals.
    EXPECT_TRUE(calls.back().starts_with("set_tray_menu loam ")) << calls.back();
    EXPECT_EQ(loam_core::settings::load_state(*loam_core::settings::support_dir()).last_version, "0.3.3");
  }
}

TEST(Start, ContextHoldsTheConfiguration) {
  ShellWorld world;
  world.desktop.exit(0);
  // The context is looked at after run, because the desktop receives it when run starts it.
  run(world.desktop, world.test.seams());
  const AppContext& context = world.desktop.context();
  EXPECT_EQ(context.identifier, "co.larchmere.loam");
  EXPECT_EQ(context.csp.size(), 120u);
  EXPECT_TRUE(context.transparent_windows);
  ASSERT_EQ(context.allowed_builtins.size(), 2u);
  EXPECT_EQ(context.allowed_builtins[1].first, "popover");
  // Both windows must be granted the same built-in commands; a command added for one alone fails
  // here.
  EXPECT_EQ(context.allowed_builtins[0].second, context.allowed_builtins[1].second);
}

TEST(Start, SetupFailsOnABadImageIconOrPopover) {
  // A PNG begins with a fixed signature of eight bytes, so three bytes cannot be one.
  const std::uint8_t not_png[] = {1, 2, 3};
  struct Case {
    const char* name;
    std::span<const std::uint8_t> glyph;
    const char* failing;  // desktop operation told to fail
  };
  for (const auto& c : {Case{"image", not_png, ""}, Case{"icon", menu_bar_glyph(), "create_tray"},
                        Case{"popover", menu_bar_glyph(), "create_window"}}) {
    SCOPED_TRACE(c.name);
    ShellWorld world;
    // Inner is built here and setup called directly, because run treats a failed setup as fatal
    // and would end the test process.
    auto inner = build_inner(world.test.seams());
    world.desktop.fail(c.failing, "no can do");
    auto done = setup(world.desktop, inner, c.glyph);
    ASSERT_FALSE(done);
    // Where a desktop operation fails, its text must come through setup unchanged. The wording for
    // a bad image is left open.
    if (*c.failing != '\0') {
      EXPECT_EQ(done.error(), "no can do");
    }
    EXPECT_TRUE(world.test.started().empty()) << "nothing starts after a failure";
  }
}

TEST(StartDeathTest, FatalFailuresStopTheProcessWithTheirText) {
  // This style starts the test binary anew for each child instead of only forking, so the child
  // does not inherit a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* failing;
    const char* text;
  };
  // One failure happens inside the loop, during setup, and one before it, when the desktop starts.
  // Each has its own prefix in front of the desktop's text, and the text is matched as a pattern
  // against the child's standard error.
  for (const auto& [failing, text] :
       {Case{"create_tray", "Failed to setup app: no status bar"},
        Case{"start", "failed to start the application: no status bar"}}) {
    // Exit code 1, not an abort.
    EXPECT_EXIT(
        {
          ShellWorld world;
          world.desktop.fail(failing, "no status bar");
          world.desktop.exit(0);
          run(world.desktop, world.test.seams());
        },
        ::testing::ExitedWithCode(1), text);
  }
}

// Killed between the two renames of an install: the place (returned) is an empty folder, the old
// copy waits aside (returned) with its note, a half copy of the new one beside the place.
std::pair<std::filesystem::path, std::filesystem::path> killed_between_renames(const ShellWorld& world,
                                                                               const std::filesystem::path& staging) {
  const auto place = world.home.path() / "Applications/A.app";
  const auto aside = staging / "aside-0.app";
  loam_core::testing::make_full_bundle(aside, "com.example.a", "1.0");
  std::filesystem::create_directories(place);
  // A property list cut off after three characters stands for a copy that was interrupted. It must
  // be removed, never taken for the application.
  loam_core::testing::write_file(loam_core::update::new_copy_path(place) / "Contents/Info.plist", "<?x");
  // The note ties the aside copy to its place; recovery is later given the folders and not this
  // pair.
  EXPECT_TRUE(loam_core::update::note_place(aside, place));
  return {place, aside};
}

// The next start settles what an install killed between its renames left at once or, while a
// script the killed Loam left running still holds the installer lock, once that script ends,
// without holding up the start. Without a thread for that wait the start goes on with a message,
// and the next update run settles it.
TEST(Start, SettlesWhatACrashLeftBeforeAnythingScans) {
  namespace fs = std::filesystem;
  // nothing: the lock is free. script: a script holds it and a thread can wait.
  // script_and_no_thread: a script holds it and no thread can start.
  enum class Left { nothing, script, script_and_no_thread };
  for (const Left left : {Left::nothing, Left::script, Left::script_and_no_thread}) {
    SCOPED_TRACE(static_cast<int>(left));
    const bool script_left_running = left != Left::nothing;
    ShellWorld world;
    const auto dirs = loam_core::update::Dirs::default_for_user();
    ASSERT_TRUE(dirs);
    const auto [place, aside] = killed_between_renames(world, dirs->staging);
    // Taken before the start, since settling moves the aside copy away and leaves nothing to
    // compare with.
    const auto old_files = loam_core::testing::file_tree(aside);
    const fs::path go = world.home.path() / "go";
    if (script_left_running) {
      // The script is spawned while the lock is held and goes on holding it after killed_loam
      // leaves this scope. It ends once the file go appears, so the test decides when the lock
      // comes free.
      const loam_core::update::InstallerLock killed_loam(dirs->staging);
      ASSERT_TRUE(loam_core::util::spawn_detached(
          "/bin/sh", {"-c", "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done"}, {}, true));
    }

    Seams seams = world.test.seams();
    const std::atomic<bool> no_threads{false};
    if (left == Left::script_and_no_thread) seams.start_thread = start_detached(loam_core::testing::starting_while(no_threads));
    ::testing::internal::CaptureStderr();
    auto inner = build_inner(seams);
    const std::string told = ::testing::internal::GetCapturedStderr();
    // A free lock is settled inside build_inner without a thread. The refused thread does not
    // count either, as that request went to the replaced starter and not to the world's.
    EXPECT_EQ(std::ranges::count(world.test.started(), "recovery"), left == Left::script ? 1 : 0);
    EXPECT_EQ(told, left == Left::script_and_no_thread ? std::string(loam_core::testing::kNoThread) + "\n" : "");
    if (script_left_running) {
      EXPECT_TRUE(fs::exists(aside)) << "nothing is settled while the script may still move it";
      // Lets the script end and with it the hold on the lock. Written only after the check above,
      // which needs the script still running.
      loam_core::testing::write_file(go, "");
      if (left == Left::script) {
        world.test.run_threads("recovery");  // waits for the script to end
      } else {
        // What the next update run does first, once it has the lock.
        const loam_core::update::InstallerLock run(dirs->staging);
        loam_core::update::recover(dirs->staging, dirs->backups, loam_core::scan::default_roots());
      }
    }
    // The old copy is back file for file, which shows it was moved whole over the empty folder.
    // With the half copy and the staging folder gone, nothing is left for a later start to settle.
    EXPECT_EQ(loam_core::testing::file_tree(place), old_files);
    EXPECT_FALSE(fs::exists(loam_core::update::new_copy_path(place)));
    EXPECT_FALSE(fs::exists(dirs->staging));
  }
}

// Where no process can hold the installer lock, the start settles nothing, neither at once nor
// on its thread: the next update run or roll-back refuses and says why.
TEST(Start, SettlesNothingWhereNoProcessCanHoldTheInstallerLock) {
  namespace fs = std::filesystem;
  for (const auto& c : loam_core::testing::UnholdableLock::kCases) {
    SCOPED_TRACE(c.name);
    ShellWorld world;
    const auto dirs = loam_core::update::Dirs::default_for_user();
    ASSERT_TRUE(dirs);
    const auto [place, aside] = killed_between_renames(world, dirs->staging);
    // Put in place after the crash remains are laid out, since those are written into the same
    // staging folder.
    const loam_core::testing::UnholdableLock unholdable(dirs->staging, c.kind);

    auto inner = build_inner(world.test.seams());
    // The start cannot take the lock at once, so it asks for the waiting thread. Running that
    // thread must then leave all three remains exactly as they were.
    EXPECT_EQ(std::ranges::count(world.test.started(), "recovery"), 1);
    world.test.run_threads("recovery");
    EXPECT_TRUE(fs::exists(aside));
    EXPECT_TRUE(fs::is_empty(place));
    EXPECT_TRUE(fs::exists(loam_core::update::new_copy_path(place)));
  }
}

TEST(Start, WithoutHomeNothingIsWrittenAndEveryLaunchIsAnInstall) {
  ShellWorld world;
  // HOME is removed after the world is made, so the world still knows its temporary home, and the
  // last check can show that nothing was written there.
  loam_core::testing::ScopedEnv no_home("HOME", nullptr);
  auto inner = build_inner(world.test.seams());
  EXPECT_FALSE(inner->updater);
  EXPECT_FALSE(inner->dirs);
  EXPECT_FALSE(inner->support_dir);
  EXPECT_EQ(inner->settings(), loam_core::settings::Settings{});

  // A page's command, its arguments as JSON and the answer expected. With no folders known,
  // commands on updates and backups answer kNoHome, while a check still runs and answers the
  // number of applications found, here 0.
  struct Call {
    const char* name;
    const char* args;
    loam_core::Result<std::string> answer;
  };
  const std::vector<Call> calls{
      {"check_updates", "{}", "0"},  // checks run (no applications on this machine)
      {"update_apps", R"({"ids":[]})", loam_core::fail(kNoHome)},
      {"list_backups", "{}", loam_core::fail(kNoHome)},
      {"backup_summary", "{}", loam_core::fail(kNoHome)},
      {"reveal_backups", "{}", loam_core::fail(kNoHome)},
  };
  std::vector<std::shared_ptr<testing::CapturedReply>> replies;
  // Posted before the exit is queued, so the commands are given inside the running loop, as a page
  // would give them.
  world.desktop.post([&] {
    for (const auto& call : calls) {
      replies.push_back(world.desktop.invoke("main", call.name, call.args));
    }
  });
  world.desktop.exit(0);
  run(world.desktop, inner);
  // Without a support folder no earlier version can be known, so the launch looks like a first one
  // and asks for the ping. Recovery is absent, as there is no staging folder to settle.
  EXPECT_EQ(world.test.started(), (Calls{"scheduler", "usage ping"}));
  world.test.run_threads("usage ping");
  ASSERT_EQ(replies.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Answers may come from another thread after the loop has ended, hence the wait on each reply.
    EXPECT_EQ(replies[i]->wait(), calls[i].answer) << calls[i].name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(world.home.path()));
}

// A maker's service that answers the pings as told, in order.
class ScriptedPost : public loam_core::fetch::Post {
 public:
  explicit ScriptedPost(std::vector<bool> answers) : answers_(std::move(answers)) {}
  loam_core::Result<void> post_json(const std::string&, const std::string& body) override {
    // The body is stored before the answer is looked up, so the first call reads answers_[0] and
    // the third answers_[2]. A call beyond the script makes at() throw, so an attempt too many
    // cannot pass unnoticed.
    bodies.push_back(body);
    if (answers_.at(bodies.size() - 1)) return {};
    return loam_core::fail("http status: 503");
  }
  std::vector<std::string> bodies;

 private:
  std::vector<bool> answers_;
};

TEST(UsagePing, RetriesAMinuteApartAndRecordsOnlyASuccess) {
  using std::chrono::seconds;
  // Sleeps lie between attempts and not after the last: answers of false, false, true give two
  // waits of 60 s, and three failures also give two, not three.
  struct Case {
    const char* name;
    UsageEvent event;
    std::vector<bool> answers;
    std::vector<seconds> sleeps;
    bool recorded;
  };
  const Case cases[] = {
      {"install at once", UsageEvent::install, {true}, {}, true},
      {"install on the second try", UsageEvent::install, {false, true}, {seconds(60)}, true},
      {"update on the third try", UsageEvent::update, {false, false, true},
       {seconds(60), seconds(60)}, true},
      {"three failures", UsageEvent::install, {false, false, false},
       {seconds(60), seconds(60)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellWorld world;
    auto post = std::make_shared<ScriptedPost>(c.answers);
    Seams seams = world.test.seams();
    // Hands out the same post object each time, so the test's own pointer sees all the bodies
    // sent.
    seams.new_web = [&] { return Web{world.test.web, post}; };
    auto inner = build_inner(seams);
    // Changed in memory only. The state file does not exist yet, so finding it afterwards proves
    // that the ping saved it.
    inner->state.last_version = "0.3.0";

    // Called on the test's own thread, so everything it does is finished when it returns, and the
    // waits are read from the seams' record.
    usage_ping_thread(world.desktop, inner, c.event);

    EXPECT_EQ(post->bodies.size(), c.answers.size());
    EXPECT_EQ(world.test.sleeps(), c.sleeps);
    if (c.recorded) {
      EXPECT_EQ(loam_core::settings::load_state(*inner->support_dir), inner->state);
    }
    // Only a successful install ping sets the flag. A successful update ping moves last_version on
    // to 0.3.3 and leaves the flag false.
    EXPECT_EQ(inner->state.install_counted, c.recorded && c.event == UsageEvent::install);
    EXPECT_EQ(inner->state.last_version, c.recorded ? "0.3.3" : "0.3.0");
    EXPECT_EQ(std::filesystem::exists(*inner->support_dir / "state.json"), c.recorded);
  }
}

// The checker's fetcher is a share of the program's fetcher: closing its idle connections after
// a check closes the shared fetcher's, so none stays half-closed until the next check.
TEST(Start, TheCheckersFetcherClosesTheSharedConnections) {
  struct CountingFetch : loam_core::fetch::Fetch {
    loam_core::Result<std::string> get(const std::string&) override { return loam_core::fail("offline"); }
    void close_idle_connections() override { ++closed; }
    std::atomic<int> closed{0};
  };
  ShellWorld world;
  auto fetch = std::make_shared<CountingFetch>();
  Seams seams = world.test.seams();
  seams.new_web = [&] { return Web{fetch, world.test.web}; };
  auto inner = build_inner(seams);
  // No applications and one worker: the connections must be closed at the end of a check even when
  // there was nothing to look up.
  inner->checker.check_all({}, [](const auto&) { return loam_core::check::CheckOptions{}; }, 1, [](auto) {});
  EXPECT_EQ(fetch->closed, 1);
}

}  // namespace
}  // namespace loam_lib

namespace loam_lib {
namespace {

// Parses a whole JSON file; false when it is missing or not complete JSON.
bool whole_json(const std::filesystem::path& path) {
  auto text = loam_core::testing::read_file(path);
  // accept tells by its result, without throwing, whether the text is complete JSON. A file cut
  // short in the middle of an object is refused, and so is an empty one.
  return !text.empty() && nlohmann::json::accept(text);
}

TEST(QuitDeathTest, EndsWithCodeZeroWhileRunsAreInProgress) {
  // A forked child goes on with the parent's world and its temporary folder. The threadsafe style
  // would run the test again from its start and make another world, whose files the parent could
  // not find.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child's files are checked here afterwards
  ShellWorld world;
  const auto support = *loam_core::settings::support_dir();
  auto quit_while_busy = [&] {
    Seams seams = world.test.seams();
    // Real threads and the real end of the process replace the held ones. Nothing plays held
    // threads here, and an end that returned would not show how the program stops with work under
    // way.
    seams.start_thread = start_detached();
    seams.end = end_process;
    const InnerRef inner = build_inner(seams);
    // The check waits for ever on the web; the update run keeps writing the state and the
    // settings.
    std::atomic<bool> checking{false}, updating{false};
    world.test.web->set_hook([&](const std::string&) {
      checking = true;
      while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    });
    world.desktop.post([&] {
      std::thread([&] { (void)run_check(world.desktop, *inner); }).detach();
      std::thread([inner, &updating, &world] {
        // Held for as long as the endless loop runs, so Quit finds the update run still marked as
        // in progress.
        auto guard = BusyGuard::acquire(inner->updating);
        for (std::uint64_t i = 0;; ++i) {
          {
            std::lock_guard lock(inner->state_lock);
            inner->state.last_check = i;
          }
          persist_state(world.desktop, *inner);
          (void)change_settings(world.desktop, *inner, [](Settings& s) { ++s.snoozed["x"]; });
          // Set after a first full round, so the quit comes when both files have been written once
          // and are being written again.
          updating = true;
        }
      }).detach();
      while (!checking || !updating) std::this_thread::yield();
      world.desktop.exit(0);  // "Quit Loam"
    });
    run(world.desktop, inner);
  };
  // Exit code 0 must come although the check's web request never returns, so Quit may not wait for
  // the runs themselves.
  EXPECT_EXIT(quit_while_busy(), ::testing::ExitedWithCode(0), "");
  for (const char* name : {"state.json", "settings.json"}) {
    EXPECT_TRUE(whole_json(support / name)) << name;
    // A leftover temporary file would mean that the process ended between writing it and renaming
    // it over the real one.
    EXPECT_FALSE(std::filesystem::exists(support / (std::string(name) + ".tmp"))) << name;
  }
}

TEST(QuitDeathTest, WaitsForTheHistoryAppendInProgress) {
  GTEST_FLAG_SET(death_test_style, "fast");
  ShellWorld world;
  const auto support = *loam_core::settings::support_dir();
  auto quit_while_recording = [&] {
    Seams seams = world.test.seams();
    seams.end = end_process;
    const InnerRef inner = build_inner(seams);
    world.desktop.post([&] {
      // A run keeps adding to the history; the quit comes while an append writes its
      // temporary file.
      std::thread([inner, &world] {
        loam_core::history::Entry entry;
        // A long message makes each append write more, which gives the quit a better chance of
        // landing inside one.
        entry.message = std::string(2000, 'm');
        for (std::uint64_t i = 0;; ++i) {
          entry.id = std::to_string(i);
          append_history(world.desktop, *inner, {entry});
        }
      }).detach();
      while (!std::filesystem::exists(support / "history.json.tmp")) std::this_thread::yield();
      world.desktop.exit(0);
    });
    run(world.desktop, inner);
  };
  EXPECT_EXIT(quit_while_recording(), ::testing::ExitedWithCode(0), "");
  // The append under way at Quit has to be finished, rename included: the history parses as a
  // whole and its temporary file is gone.
  EXPECT_TRUE(whole_json(support / "history.json"));
  EXPECT_FALSE(std::filesystem::exists(support / "history.json.tmp"));
}

// A choice settings.json could not take, with nothing written since, is written at Quit; while
// it still cannot be, the end says so.
TEST(QuitDeathTest, WritesTheChoiceSettingsJsonCouldNotTake) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const bool writable_at_quit : {true, false}) {
    SCOPED_TRACE(writable_at_quit ? "writable at Quit" : "still blocked at Quit");
    ShellWorld world;
    const auto support = *loam_core::settings::support_dir();
    auto quit_after_a_choice = [&] {
      Seams seams = world.test.seams();
      seams.end = end_process;
      const InnerRef inner = build_inner(seams);
      // Blocked after build_inner has read the settings, so what fails is the write of the choice
      // and not the reading at start-up.
      testing::SettingsBlocked blocked(support);
      world.desktop.post([&] {
        (void)change_settings(world.desktop, *inner, [](Settings& s) { s.skipped["atlas"] = "2.2"; });
        // Lifted after the choice has failed, and nothing else is changed before the exit. The
        // only write that can still bring the choice to disk is the one at Quit.
        if (writable_at_quit) blocked.lift();
        world.desktop.exit(0);  // "Quit Loam"
      });
      run(world.desktop, inner);
    };
    // Told once at the choice, and once more at the end while it is still blocked.
    EXPECT_EXIT(quit_after_a_choice(), ::testing::ExitedWithCode(0),
                writable_at_quit ? "" : "settings.json: Is a directory.*settings.json: Is a directory");
    // Read by the parent from the child's folder. While the block stays, no choice can be read
    // back and the map is empty.
    const auto skipped = loam_core::settings::load_settings(support).skipped;
    EXPECT_EQ(skipped, (writable_at_quit ? std::map<std::string, std::string>{{"atlas", "2.2"}}
                                         : std::map<std::string, std::string>{}));
  }
}


// Quit while a settings change waits its turn behind a save (one waiting for another process's
// lock on the support folder): the changes the pages gave before Quit are all written, in order.
TEST(QuitDeathTest, WritesTheChangesWaitingTheirTurn) {
  GTEST_FLAG_SET(death_test_style, "fast");
  ShellWorld world;
  const auto support = *loam_core::settings::support_dir();
  auto quit_while_changes_wait = [&] {
    std::atomic<bool> quitting{false};
    Seams seams = world.test.seams();
    // The changes need a pool with threads of its own: the first one sleeps until Quit has begun,
    // and on the loop's thread it would keep the exit from being reached.
    seams.pool = blocking_pool();
    // Raises the flag before handing over to end_process, so the first save can go on only once
    // Quit is under way, and end_process has to wait for all three.
    seams.end = [&](Inner& inner, int code) {
      quitting = true;
      end_process(inner, code);
    };
    const InnerRef inner = build_inner(seams);
    const auto refused = [](const std::string& error) { ADD_FAILURE() << error; };
    world.desktop.post([&] {
      // The first save waits until Quit has begun, the second waits behind it.
      inner->settings_changes.submit(
          [&] {
            // At least 1 ms a turn for 60,000 turns, about a minute: if Quit never came, the save
            // would go on by itself and the test would not hang.
            for (int i = 0; i < 60'000 && !quitting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            (void)change_settings(world.desktop, *inner, [](Settings& s) { s.skipped["atlas"] = "2.2"; });
          },
          refused);
      inner->settings_changes.submit(
          [&] { (void)change_settings(world.desktop, *inner, [](Settings& s) { s.skipped["atlas"] = "2.3"; }); },
          refused);
      inner->settings_changes.submit(
          [&] { (void)change_settings(world.desktop, *inner, [](Settings& s) { s.pinned["brewer"] = 4; }); },
          refused);
      world.desktop.exit(0);  // "Quit Loam"
    });
    run(world.desktop, inner);
  };
  EXPECT_EXIT(quit_while_changes_wait(), ::testing::ExitedWithCode(0), "");
  const auto written = loam_core::settings::load_settings(support);
  // The first change sets 2.2 and the second 2.3, so 2.3 shows that they were written in the order
  // given. The pin from the third shows that the last in the queue was not dropped and that it
  // kept the earlier choice.
  EXPECT_EQ(written.skipped, (std::map<std::string, std::string>{{"atlas", "2.3"}}));
  EXPECT_EQ(written.pinned, (std::map<std::string, std::uint64_t>{{"brewer", 4}}));
}

}  // namespace
}  // namespace loam_lib
