/*
 * Tests the check and the install against a made-up world whose feed, desktop and install steps
 * are all under the test's control. Tables of cases cover what a check stores and announces and
 * which refusal an install gives first. The remaining tests follow the real steps up to the
 * download, a whole successful install, and two installs that overlap. Each looks at the stored
 * status or the `updating` flag as well as at the answer, since later calls depend on them.
 */
#include "shell/self_update.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "core/testing/temp_dir.hpp"
#include "shell/testing/release_feed.hpp"
#include "shell/update_run.hpp"

namespace loam_lib {
namespace {

namespace fs = std::filesystem;
using loam_core::selfupdate::SelfUpdate;
using testing::kLatestRelease;
using testing::release_status;
using testing::SelfUpdateWorld;
using testing::stored_status;

// The space after "emit" matters: it leaves out calls recorded as "emit_to", which go to a single
// window.
std::vector<std::string> emitted(const testing::FakeDesktop& desktop) {
  std::vector<std::string> events;
  for (const auto& call : desktop.calls()) {
    if (call.starts_with("emit ")) events.push_back(call);
  }
  return events;
}

TEST(CheckSelf, StoresAndAnnouncesWhatTheFeedSays) {
  struct Case {
    const char* name;
    std::optional<std::string> published;  // none: the feed cannot be reached
    std::optional<SelfUpdate> stored;
    std::vector<std::string> events;
    std::optional<std::string> error;
  };
  const auto announced = [](const std::optional<SelfUpdate>& status) {
    return "emit loam://self-update " + loam_core::selfupdate::to_json(status).dump();
  };
  const Case cases[] = {
      {"a newer release", "0.4.0", release_status("0.4.0"), {announced(release_status("0.4.0"))}, std::nullopt},
      {"nothing newer", "0.3.3", std::nullopt, {"emit loam://self-update null"}, std::nullopt},
      {"feed unreachable", std::nullopt, release_status("0.3.9"), {}, kLatestRelease + ": timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdateWorld world;
    // An old status is stored first so the three outcomes can be told apart: 0.4.0 replaces it, a
    // feed at 0.3.3 clears it, and an unreachable feed leaves 0.3.9 in place.
    world.inner->self_update = release_status("0.3.9");
    if (c.published) testing::publish_release(*world.test.web, *c.published);
    else world.test.web->set_error(kLatestRelease, kLatestRelease + ": timeout");

    const auto checked = check_self(world.desktop, *world.inner);
    EXPECT_EQ(checked.has_value(), !c.error);
    if (!checked) {
      EXPECT_EQ(checked.error(), *c.error);
    }
    EXPECT_EQ(stored_status(*world.inner), c.stored);
    // Compared before the command runs below, because a second successful check sends its event
    // again.
    EXPECT_EQ(emitted(world.desktop), c.events);

    // The command answers the stored status, or the check's error instead of the old status.
    const auto answer = check_self_update_body(world.desktop, *world.inner);
    if (c.error) {
      EXPECT_EQ(answer, loam_core::Result<std::string>(loam_core::fail(*c.error)));
    } else {
      EXPECT_EQ(answer, loam_core::selfupdate::to_json(c.stored).dump());
    }
    // One request comes from check_self and one from the command body; a failed request counts
    // too.
    EXPECT_EQ(world.test.web->count(kLatestRelease), 2u);  // a fresh request each time
  }
}

// Each row sets up one refusal, and several also carry a reason that is tested later, so the
// expected text proves the order of the tests as well as their wording.
TEST(InstallSelf, RefusalsInOrder) {
  const std::string blocked = "Move Loam to your Applications folder to update it";
  struct Case {
    const char* name;
    bool home;
    std::optional<SelfUpdate> status;
    enum { own, none, on_disk_image, unreadable } bundle;
    std::string error;
    // How often the prepare step is expected to have run: 0 for a refusal before it, 1 when the
    // step itself fails.
    std::size_t prepared;
  };
  auto no_link = release_status("0.4.0");
  no_link.download_url.reset();
  // Neither verifiable nor downloadable, and its row has no bundle either; the verification
  // message must still win.
  auto unverified_without_link = release_status("0.4.0", false);
  unverified_without_link.download_url.reset();
  const Case cases[] = {
      {"no release known", true, std::nullopt, Case::own, "Loam is up to date", 0},
      {"cannot verify", true, unverified_without_link, Case::none,
       "Loam can't verify this update itself. Download it from " LOAM_MAKER_HOST ".", 0},
      {"no download", true, no_link, Case::none, "the release has no download", 0},
      {"not in a bundle", false, release_status("0.4.0"), Case::none, "Loam isn't running from an app bundle", 0},
      {"on a disk image, no home", false, release_status("0.4.0"), Case::on_disk_image, blocked, 0},
      {"no home", false, release_status("0.4.0"), Case::own, kNoHome, 0},
      {"bundle unreadable", true, release_status("0.4.0"), Case::unreadable, "Loam can't read its own bundle", 0},
      {"preparing fails", true, release_status("0.4.0"), Case::own, "the update is an installer package; install it by hand", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdateWorld world(c.home);
    world.inner->self_update = c.status;
    world.prepare_error = "the update is an installer package; install it by hand";
    std::optional<fs::path> bundle;
    if (c.bundle == Case::own) bundle = world.make_own_bundle();
    if (c.bundle == Case::on_disk_image) bundle = "/Volumes/Loam/Loam.app";
    if (c.bundle == Case::unreadable) bundle = world.home.path() / "Applications/Loam.app";
    // An empty folder gets past the test for a replaceable place but holds nothing to read the
    // application from.
    if (c.bundle == Case::unreadable) fs::create_directories(*bundle);

    EXPECT_EQ(install_self(*world.inner, world.steps_for(bundle)).error(), c.error);
    // Counted before the command installs again below, which would make it 2 in the last row.
    EXPECT_EQ(world.prepared.size(), c.prepared);
    EXPECT_TRUE(world.handed_over.empty());
    EXPECT_FALSE(world.inner->updating);

    // The command rejects with the same text and the process goes on.
    world.inner->updating = true;
    // The flag is tested before anything else, so this text hides the row's own reason.
    EXPECT_EQ(install_self_update_body(world.desktop, *world.inner, world.steps_for(bundle)).error(),
              "Wait for the current updates to finish");
    EXPECT_TRUE(world.inner->updating);  // left to the run that set it
    // The refused call did not set the flag and so did not clear it; without this line the next
    // call would be refused for the same reason.
    world.inner->updating = false;
    EXPECT_EQ(install_self_update_body(world.desktop, *world.inner, world.steps_for(bundle)).error(), c.error);
    // With a limit of zero this is a look at the calls recorded so far, not a wait.
    EXPECT_FALSE(world.desktop.wait_for_call("exit", std::chrono::milliseconds(0)));
  }
}

// Uses the real prepare step, which refuses the plain http link, so the real hand-over is not
// reached and no script starts.
TEST(InstallSelf, RealStepsStopAtTheDownload) {
  SelfUpdateWorld world;
  auto status = release_status("0.4.0");
  status.download_url = "http://127.0.0.1:9/Loam-0.4.0.dmg";
  world.inner->self_update = status;
  auto steps = SelfInstallSteps::real();
  const auto bundle = world.make_own_bundle();
  // Points the install at the bundle made for this test, wherever the test program itself runs
  // from.
  steps.own_bundle = [bundle] { return std::optional(bundle); };
  EXPECT_EQ(install_self(*world.inner, steps).error(),
            "refusing to download over an insecure connection: http://127.0.0.1:9/Loam-0.4.0.dmg");
  EXPECT_FALSE(world.inner->updating);
}

TEST(InstallSelf, SuccessHandsOverAndAsksToExit) {
  SelfUpdateWorld world;
  world.inner->self_update = release_status("0.4.0");
  const auto bundle = world.make_own_bundle();
  const auto answer = install_self_update_body(world.desktop, *world.inner, world.steps_for(bundle));
  EXPECT_EQ(answer, std::string("null"));
  EXPECT_EQ(world.prepared, (std::vector<std::string>{"co.larchmere.loam 0.3.3 -> 0.4.0"}));
  EXPECT_EQ(world.handed_over, (std::vector<std::string>{"Loam.app -> " + bundle.string()}));
  // Being the last call also shows that nothing was asked of the desktop after the exit.
  EXPECT_EQ(world.desktop.calls().back(), "exit 0");
  // Nothing else may start before the process ends.
  EXPECT_TRUE(world.inner->updating);
}

TEST(InstallSelf, NothingElseUpdatesWhileOneRuns) {
  SelfUpdateWorld world;
  world.inner->self_update = release_status("0.4.0");
  const auto bundle = world.make_own_bundle();
  // `entered` reports that the first install is inside its prepare step and so holds the flag;
  // `release` keeps it there until the other attempts have been made.
  std::promise<void> entered;
  std::promise<void> release;
  auto steps = world.steps_for(bundle);
  // Copied first because the next statement replaces `steps.prepare`, and the replacement still
  // has to call it.
  const auto prepare = steps.prepare;
  steps.prepare = [&, prepare](const auto& updater, const auto& running, const auto& status) {
    entered.set_value();
    // A promise gives out its future once and takes its value once, so this step can run a single
    // time; a second run would throw.
    release.get_future().wait();
    return prepare(updater, running, status);
  };
  auto first = std::async(std::launch::async, [&] { return install_self(*world.inner, steps); });
  entered.get_future().wait();

  // These steps do not block, so an install that got past the flag would finish and add a second
  // entry to `prepared`.
  EXPECT_EQ(install_self(*world.inner, world.steps_for(bundle)).error(), "Wait for the current updates to finish");
  EXPECT_EQ(run_updates(world.desktop, *world.inner, {}, true).error(), "An update is already running");
  release.set_value();
  // Waits for the other thread to end, so the lists below are read after its last write.
  EXPECT_TRUE(first.get().has_value());
  EXPECT_EQ(world.prepared.size(), 1u);
  EXPECT_EQ(world.handed_over.size(), 1u);
}

}  // namespace
}  // namespace loam_lib
