#include "core/update/roll_back.hpp"
#include "core/update/recovery.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "core/testing/bundles.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/scoped_env.hpp"
#include "core/testing/unholdable_lock.hpp"
#include "core/update/installer_lock.hpp"
#include "core/util/process.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

using testing::installer_lock_free;

namespace fs = std::filesystem;
using testing::FakeTools;
using testing::read_file;
using testing::sh_quote;
using testing::TempDir;
using testing::write_file;
namespace tool = util::tool;



// An installed Tool 2.1 with backups of 1.9 and of 2.0 (45), the newest, beside the newest
// backup of another application; the user owns everything, so no password is needed.
struct RollBackFixture {
  TempDir dir;
  FakeTools tools;
  testing::ScopedEnv home{"HOME", dir.path().c_str()};
  fs::path staging = dir / "Caches/staging";
  fs::path backups = dir / "Backups";
  app::InstalledApp app;
  fs::path newest = backups / "com.acme.tool/2.0 _45_/Tool.app";

  RollBackFixture() {
    testing::add_ditto(tools);
    testing::add_codesign(tools);
    testing::add_osascript(tools);
    tools.add(tool::pgrep, "", "", 1);  // not running
    app.path = dir / "Applications/Tool.app";
    app.file_name = "Tool";
    app.name = "Tool";
    app.bundle_id = "com.acme.tool";
    app.version = "2.1";
    write_file(app.path / "Contents/version", "2.1");
    write_file(app.path / "Contents/Resources/new-only", "");
    backup("com.acme.tool", "1.9", 100);
    backup("com.acme.tool", "2.0 _45_", 300);
    backup("com.acme.other", "9.0", 900);
  }

  void backup(const std::string& id, const std::string& version, int age) {
    const auto folder = backups / id / version;
    const auto copy = testing::make_bundle(folder / (id == app.bundle_id ? "Tool.app" : "Other.app"), id, version);
    write_file(copy / "Contents/version", version);
    fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1000 - age));
  }
  Result<std::string> roll_back(const macos::Sleeper& sleep = [](std::chrono::milliseconds) {}) const {
    return restore_newest_backup(staging, backups, app, sleep);
  }
  std::string installed() const { return read_file(app.path / "Contents/version"); }
};

TEST(RollBack, RestoresTheNewestBackupAndKeepsIt) {
  RollBackFixture f;
  const auto restored = f.roll_back();
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(*restored, "2.0 _45_");
  EXPECT_EQ(f.installed(), "2.0 _45_");
  EXPECT_FALSE(fs::exists(f.app.path / "Contents/Resources/new-only"));
  EXPECT_FALSE(fs::exists(f.staging));
  EXPECT_EQ(read_file(f.newest / "Contents/version"), "2.0 _45_");
  EXPECT_TRUE(f.tools.calls(tool::osascript).empty());  // nothing to quit, no password
}

// The answer is the version the copy holds, not the cleaned name of its folder.
TEST(RollBack, AnswersTheVersionTheCopyHolds) {
  RollBackFixture f;
  testing::make_bundle(f.newest, "com.acme.tool", "2.0 (45)");
  EXPECT_EQ(f.roll_back(), "2.0 (45)");
  EXPECT_EQ(f.installed(), "2.0 _45_");
}

TEST(RollBack, FailedCopyKeepsTheInstalledCopyAndTheStagingFolder) {
  RollBackFixture f;
  testing::make_copy_fail(f.newest);
  EXPECT_EQ(f.roll_back().error(), "Copying the new version failed; the old one was put back");
  EXPECT_EQ(f.installed(), "2.1");
  EXPECT_TRUE(fs::exists(f.app.path / "Contents/Resources/new-only"));
  EXPECT_TRUE(fs::exists(f.staging));
  EXPECT_FALSE(fs::exists(f.staging / "rollback.sh")) << "a step whose copy failed never reaches the script";
  EXPECT_FALSE(fs::exists(new_copy_path(f.app.path)));
  EXPECT_FALSE(fs::exists(temp_copy_path(f.app.path)));
  EXPECT_EQ(read_file(f.newest / "Contents/version"), "2.0 _45_");
}

TEST(RollBack, AnAppLeftAsideByACutOffRollBackIsPutBackFirst) {
  RollBackFixture f;
  // The first roll back is killed right after it moved the installed copy aside, beside its place.
  f.tools.add_script(tool::sh, "mv " + sh_quote(f.app.path.string()) + " " +
                                   sh_quote((f.app.path.parent_path() / ".Tool.app.loam-old").string()) + "\nkill -9 $$\n");
  ASSERT_FALSE(f.roll_back().has_value());
  ASSERT_FALSE(fs::exists(f.app.path));
  f.tools.link(tool::sh, "/bin/sh");
  const auto restored = f.roll_back();
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(f.installed(), "2.0 _45_");
  EXPECT_FALSE(fs::exists(f.staging));
}

// Where no process can hold the installer lock, the roll-back refuses before anything moves,
// also what a cut-off roll-back left aside.
TEST(RollBack, ALockNoProcessCanHoldRefusesIt) {
  for (const auto& c : testing::UnholdableLock::kCases) {
    SCOPED_TRACE(c.name);
    RollBackFixture f;
    const auto step = replace_in_place(f.staging, f.newest, f.app.path, "rollback-old");
    ASSERT_TRUE(note_places({{0, step}}));
    fs::rename(f.app.path, step.aside);
    const auto apps_before = testing::file_tree(f.app.path.parent_path());
    const auto backups_before = testing::file_tree(f.backups);
    const testing::UnholdableLock unholdable(f.staging, c.kind);

    const auto restored = f.roll_back();
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), c.refusal);
    EXPECT_EQ(testing::file_tree(f.app.path.parent_path()), apps_before);
    EXPECT_EQ(testing::file_tree(f.backups), backups_before);
    EXPECT_FALSE(fs::exists(f.app.path));
    EXPECT_TRUE(f.tools.calls(tool::pgrep).empty());
    EXPECT_TRUE(installer_lock_free());
  }
}

TEST(RollBack, NoBackupOfThisApp) {
  RollBackFixture f;
  f.app.bundle_id = "com.acme.tool.helper";
  EXPECT_EQ(f.roll_back().error(), "there's no backup of this app");
  EXPECT_FALSE(fs::exists(f.staging));
  EXPECT_TRUE(f.tools.calls(tool::pgrep).empty());
}

TEST(RollBack, AnAppThatWontQuitGetsNoScript) {
  RollBackFixture f;
  f.tools.link(tool::pgrep, "/bin/true");  // always running
  int waits = 0;
  bool locked_while_waiting = true;
  const auto result = f.roll_back([&](std::chrono::milliseconds) {
    if (waits++ == 0) locked_while_waiting = !installer_lock_free();
  });
  EXPECT_EQ(result.error(), "Tool is still open. Quit it first.");
  EXPECT_EQ(waits, 80);
  EXPECT_TRUE(locked_while_waiting);
  EXPECT_TRUE(installer_lock_free());
  EXPECT_FALSE(fs::exists(f.staging));
  EXPECT_EQ(f.installed(), "2.1");
}

TEST(RollBack, QuitsARunningAppFirst) {
  RollBackFixture f;
  const auto quit = f.dir / "quit";
  f.tools.add_script(tool::pgrep, "[ ! -e " + sh_quote(quit.string()) + " ]\n");
  testing::add_osascript(f.tools, {.on_quit = ": > " + sh_quote(quit.string()) + "\n"});
  ASSERT_EQ(f.roll_back(), "2.0 _45_");
  EXPECT_EQ(f.tools.calls(tool::osascript),
            (std::vector<std::vector<std::string>>{{"-e", "tell application id \"com.acme.tool\" to quit"}}));
  EXPECT_EQ(f.installed(), "2.0 _45_");
}

TEST(RollBack, FirstResultLineDecides) {
  const struct {
    std::string name;
    std::string out;
    std::string err;
    int code;
    Result<std::string> result;
  } cases[] = {
      {"failure first", "LOAM-FAIL 0 The old version could not be moved aside\nLOAM-OK 0\n", "", 0,
       fail("The old version could not be moved aside")},
      {"success first, any index", "restoring\nLOAM-OK 5\nLOAM-FAIL 0 late\n", "", 0, "2.0 _45_"},
      {"no result line", "done\n", "", 0, fail("the restore didn't report back")},
      {"shell fails", "", "boom\n", 2, fail("sh: boom")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RollBackFixture f;
    // Stands in for the script: leaves an aside copy as a real run would, then answers.
    const auto out = write_file(f.dir / "sh.out", c.out);
    const auto err = write_file(f.dir / "sh.err", c.err);
    f.tools.add_script(tool::sh, "mkdir -p \"$(dirname \"$1\")/rollback-old.app\"\ncat " + sh_quote(out.string()) +
                                     "\ncat " + sh_quote(err.string()) + " >&2\nexit " + std::to_string(c.code) + "\n");
    EXPECT_EQ(f.roll_back(), c.result);
    // The aside copy may be the only copy of the installed version until a step succeeded.
    EXPECT_EQ(fs::exists(f.staging / "rollback-old.app"), !c.result.has_value());
    EXPECT_TRUE(fs::exists(f.newest));
  }
}

// A HOME owned by someone else, so replacing any application needs the password.
fs::path foreign_home(const TempDir& dir) {
  if (::getuid() != 0) return "/";
  const auto home = dir / "someone";
  fs::create_directories(home);
  EXPECT_EQ(::chown(home.c_str(), 4321, 4321), 0);
  return home;
}

TEST(RollBack, PasswordWhenTheAppsFolderNeedsIt) {
  RollBackFixture f;
  // Root restores only the copy Loam read: a bundle it knows by its Info.plist, of the installed
  // copy's application.
  testing::make_bundle(f.newest, "com.acme.tool", "2.0 _45_");
  testing::make_bundle(f.app.path, "com.acme.tool", "2.1");
  testing::ScopedEnv home("HOME", foreign_home(f.dir).c_str());
  ASSERT_EQ(f.roll_back(), "2.0 _45_");
  EXPECT_EQ(testing::osascript_prompts(f.tools), std::vector<std::string>{std::string(kRestorePrompt)});
  // The script's own text goes to the dialog, not a file that could change while it is open.
  const auto runs = testing::osascript_admin_runs(f.tools);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].find("LOAM-OK 0"), std::string::npos) << runs[0];
  EXPECT_EQ(runs[0].find("rollback.sh"), std::string::npos) << runs[0];
  EXPECT_EQ(f.installed(), "2.0 _45_");
  EXPECT_FALSE(fs::exists(f.staging));
}

// Before the script runs, Loam's note reaches the disk, and with the user's rights so does its
// copy of the backup, under its temporary name until it is whole; the script then only renames.
// With the administrator's rights the script copies the backup itself. The backup is copied once.
TEST(RollBack, LoamFlushesTheNoteAndItsCopyBeforeTheScript) {
  for (const bool admin : {false, true}) {
    SCOPED_TRACE(admin ? "administrator" : "user");
    RollBackFixture f;
    testing::make_bundle(f.newest, "com.acme.tool", "2.0 _45_");
    testing::make_bundle(f.app.path, "com.acme.tool", "2.1");
    std::optional<testing::ScopedEnv> home;
    if (admin) home.emplace("HOME", foreign_home(f.dir).c_str());
    std::vector<fs::path> flushed;
    std::vector<std::string> versions_then;
    const auto restored = restore_newest_backup(f.staging, f.backups, f.app, [](std::chrono::milliseconds) {},
                                                [&](const fs::path& path) -> Result<void> {
                                                  flushed.push_back(path);
                                                  versions_then.push_back(f.installed());
                                                  return flush_to_disk(path);
                                                });
    ASSERT_EQ(restored, "2.0 _45_");
    EXPECT_EQ(f.installed(), "2.0 _45_");
    EXPECT_EQ(f.tools.calls(tool::ditto).size(), 1u) << "copied twice";
    EXPECT_EQ(versions_then, std::vector<std::string>(flushed.size(), "2.1")) << "flushed after the script ran";
    const fs::path note = notes_dir(f.staging) / "rollback-old.app.place";
    ASSERT_GE(flushed.size(), 2u);
    EXPECT_EQ(flushed[0], fs::path(note.string() + ".tmp"));
    EXPECT_EQ(flushed[1], note.parent_path());
    const std::size_t notes = flushed.size() - (admin ? 0 : 4);
    if (admin) continue;
    const fs::path temp = temp_copy_path(f.app.path);
    // The file, its folder, the copy, and after its rename the folder holding it.
    EXPECT_EQ(std::vector(flushed.begin() + static_cast<std::ptrdiff_t>(notes), flushed.end()),
              (std::vector<fs::path>{temp / "Contents/version", temp / "Contents", temp, f.app.path.parent_path()}));
  }
}

// An application another run left aside in a folder the user cannot change (an immutable folder
// stands in; the stand-in prompt lifts it, as the administrator's rights would) goes back first,
// after one password prompt, when the user rolls back another application.
TEST(RollBack, AnAsideCopyThatNeedsThePasswordGoesBackFirst) {
  RollBackFixture f;
  const fs::path locked = f.dir / "Applications/Locked";
  fs::create_directories(locked);
  const auto chattr = [&](const char* flag) {
    const auto ran = util::run_process("/usr/bin/chattr", {flag, locked.string()});
    return ran && ran->status.success();
  };
  if (!chattr("+i") || !chattr("-i")) GTEST_SKIP() << "this volume cannot make a folder immutable";
  const fs::path kept = locked / "Kept.app";
  testing::make_full_bundle(kept, "com.example.kept", "1.0");
  const auto step = replace_in_place(f.staging, f.dir / "new/Kept.app", kept, "aside-9");
  ASSERT_TRUE(note_places({{0, step}}));
  fs::rename(kept, step.aside);  // cut between the renames
  const auto prompt = f.tools.dir() / "osascript-prompt";
  fs::copy_file(util::tool_path(tool::osascript), prompt);
  f.tools.add_script(tool::osascript, "/usr/bin/chattr -i " + sh_quote(locked.string()) + "\nexec " +
                                          sh_quote(prompt.string()) + " \"$@\"\n");
  const fs::path log = f.dir / "log";
  f.tools.add_script(tool::sh, "[ -d " + sh_quote(kept.string()) + " ] && echo back >> " + sh_quote(log.string()) +
                                   "\nexec /bin/sh \"$@\"\n");
  ASSERT_TRUE(chattr("+i"));

  const auto restored = f.roll_back();
  (void)chattr("-i");
  EXPECT_EQ(restored, "2.0 _45_");
  EXPECT_EQ(testing::osascript_prompts(f.tools), std::vector<std::string>{std::string(kRestorePrompt)});
  EXPECT_EQ(read_file(log), "back\n") << "the roll-back's script ran before the put-back";
  EXPECT_TRUE(is_whole_bundle(kept));
  EXPECT_FALSE(fs::exists(step.aside));
}

TEST(RollBack, CancelledPasswordLeavesEverythingInPlace) {
  RollBackFixture f;
  testing::ScopedEnv home("HOME", foreign_home(f.dir).c_str());
  testing::add_osascript(f.tools, {.cancel = true});
  const auto result = f.roll_back();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("osascript: ")) << result.error();
  EXPECT_NE(result.error().find("(-128)"), std::string::npos) << result.error();
  EXPECT_EQ(f.installed(), "2.1");
  EXPECT_TRUE(fs::exists(f.staging / "rollback.sh"));
}

}  // namespace
}  // namespace loam_core::update
