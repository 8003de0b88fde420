/*
 * Checks how Homebrew's error text is read, what the askpass script says, and how upgrade_casks
 * turns one brew run into an outcome for each job. The fixture makes two bundles at 1.0 and puts
 * shell scripts in brew's places; such a script notes what it was given and upgrades Alpha alone.
 * Each run is then judged by the phases the recorder collected and by the files the script left in
 * the temporary folder. Scripts and links must be in place before upgrade_casks runs, since it
 * looks for brew at the start of each call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "core/testing/bundles.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/phase_recorder.hpp"
#include "core/update/installer_lock.hpp"
#include "core/update/run.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;
namespace tool = util::tool;
using testing::read_file;
using testing::sh_quote;
using Strings = std::vector<std::string>;

// An empty message differs from nullopt: "Error:" is an error line without text, while nullopt
// means no line began with the marker. Only nullopt makes upgrade_casks fall back to its "doesn't
// have" message.
TEST(HomebrewError, FirstErrorLineWithoutItsMarkers) {
  struct Case {
    const char* err;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"Error: Cask 'beta' is unavailable\n", "Cask 'beta' is unavailable"},
      {"==> Upgrading 2 outdated packages\nWarning: slow\nError: first\nError: second\n", "first"},
      {"Error:Error:Error: repeated  \n", "repeated"},
      {"Error: Error: after a space\n", "Error: after a space"},
      {"Error:\n", ""},
      {"Error:", ""},
      {"Warning: Error: not at the start\r\nError: crlf\r\n", "crlf"},
      {" Error: indented\n", std::nullopt},
      {"error: lower case\n", std::nullopt},
      {"==> Upgrading beta\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(homebrew_error(c.err), c.message) << c.err;
}

TEST(HomebrewAskpass, ScriptTexts) {
  // In an automatic run the script prints nothing and fails, so sudo gets no password and no
  // dialog appears.
  EXPECT_EQ(askpass_script(false), "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(askpass_script(true),
            "#!/bin/sh\n"
            "# Homebrew calls this when a cask needs administrator rights.\n"
            "/usr/bin/osascript -e 'display dialog \"Homebrew needs your password to finish updating apps.\" "
            "with title \"Loam\" default answer \"\" with hidden answer buttons {\"Cancel\", \"OK\"} "
            "default button \"OK\"' -e 'text returned of result'\n");
}

// Alpha is jobs[0], which the brew script upgrades, and Beta is jobs[1], which stays at 1.0, so
// one run shows both a success and a failure.
class HomebrewUpgrade : public ::testing::Test {
 protected:
  HomebrewUpgrade() {
    fs::create_directories(staging);
    for (const char* name : {"Alpha", "Beta"}) {
      const auto path = testing::make_bundle(dir / "Applications" / (std::string(name) + ".app"),
                                             "com.example." + std::string(name), "1.0");
      jobs.push_back(Job{.id = path.string(),
                         .app = *app::InstalledApp::read(path),
                         .version = "2.0",
                         .install = check::install::Homebrew{name == std::string("Alpha") ? "alpha" : "beta"}});
    }
    // The upgrade is made outside Applications, so Alpha stays at 1.0 until the brew script copies
    // this Info.plist over its own.
    upgraded = testing::make_bundle(dir / "new/Alpha.app", "com.example.Alpha", "2.0") / "Contents/Info.plist";
  }

  // A brew that keeps what it was given, upgrades Alpha and prints `err` on standard error.
  std::string brew_body(std::string_view err, std::string_view place = tool::brew_arm) const {
    // The askpass script and its mode are copied while brew runs, through SUDO_ASKPASS, which
    // shows them as Homebrew would find them. The script exits 1 even though Alpha was upgraded:
    // the outcome must come from the installed version, not from the exit status.
    return tools.record_calls(place) + "env > " + sh_quote((dir / "env").string()) + "\n" +
           "cp \"$SUDO_ASKPASS\" " + sh_quote((dir / "askpass").string()) + "\n" +
           "stat -c %a \"$SUDO_ASKPASS\" > " + sh_quote((dir / "askpass.mode").string()) + "\n" +
           "cp " + sh_quote(upgraded.string()) + " " + sh_quote((jobs[0].app.path / "Contents/Info.plist").string()) +
           "\n" + "printf '%s' " + sh_quote(err) + " >&2\nexit 1\n";
  }

  Strings env_lines() const {
    Strings lines;
    std::istringstream in(read_file(dir / "env"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Sorted because the caller looks lines up with binary_search.
    std::ranges::sort(lines);
    return lines;
  }

  // Must stay ahead of staging, whose initializer reads it; members are built in the order they
  // are declared.
  testing::TempDir dir;
  testing::FakeTools tools;
  testing::PhaseRecorder recorder;
  fs::path staging = dir / "staging";
  fs::path upgraded;
  std::vector<Job> jobs;
};

TEST_F(HomebrewUpgrade, OneCallWithItsEnvironment) {
  for (const bool manual : {true, false}) {
    SCOPED_TRACE(manual);
    recorder.clear();
    // Drops the calls of the pass before, so that each pass is compared with exactly one call.
    fs::remove(tools.calls_file(tool::brew_arm));
    tools.add_script(tool::brew_arm, brew_body("==> Upgrading\nError: Error:beta: SHA256 mismatch\nError: later\n"));
    tools.link(tool::brew_intel, dir / "absent");
    upgrade_casks(staging, jobs, manual, recorder.sink());

    EXPECT_EQ(tools.calls(tool::brew_arm), (std::vector<Strings>{{"upgrade", "--cask", "alpha", "beta"}}));
    EXPECT_EQ(recorder.names(jobs[0].id), (Strings{"installing", "done"}));
    EXPECT_EQ(testing::describe(recorder.final_of(jobs[0].id)), "done: 2.0");
    // Only markers that touch are stripped. "Error: Error:beta: SHA256 mismatch" loses the first
    // one, the space then stops the loop, and trimming leaves "Error:beta: SHA256 mismatch". The
    // "Error: later" line is not reached.
    EXPECT_EQ(testing::describe(recorder.final_of(jobs[1].id)), "failed: Error:beta: SHA256 mismatch");
    const Strings env = env_lines();
    for (const std::string& expected : Strings{
             "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
          "SUDO_ASKPASS=" + (staging / "askpass.sh").string(), std::string("HOMEBREW_NO_ENV_HINTS=1"),
          std::string("HOMEBREW_NO_AUTO_UPDATE=1"), std::string("HOMEBREW_NO_COLOR=1")}) {
      EXPECT_TRUE(std::ranges::binary_search(env, expected)) << expected;
    }
    EXPECT_EQ(read_file(dir / "askpass"), askpass_script(manual));
    EXPECT_EQ(read_file(dir / "askpass.mode"), "700\n");
  }
}

TEST_F(HomebrewUpgrade, WhichBrewAndWhatItLeftBehind) {
  // A regular file without execute permission: brew_program accepts it, as it checks only the
  // file's type, and the start then fails. That error becomes the message for both jobs, as
  // neither is at 2.0.
  const auto unrunnable = testing::write_file(dir / "unrunnable/brew", "not a program");
  fs::permissions(unrunnable, fs::perms::owner_read);
  struct Case {
    const char* name;
    bool arm;    // a brew in the Apple silicon place
    bool intel;  // a brew in the Intel place
    bool broken;  // the program there cannot start
    const char* err;
    Strings finals;  // Alpha, Beta
  };
  const Case cases[] = {
      {"silent", true, false, false, "", {"done: 2.0", "failed: Homebrew doesn't have 2.0 yet"}},
      {"Intel only", false, true, false, "Error: beta\n", {"done: 2.0", "failed: beta"}},
      {"both: Apple silicon first", true, true, false, "", {"done: 2.0", "failed: Homebrew doesn't have 2.0 yet"}},
      {"none", false, false, false, "", {"failed: Homebrew isn't installed", "failed: Homebrew isn't installed"}},
      {"cannot start", true, false, true, "", {"failed: Permission denied (os error 13)", "failed: Permission denied (os error 13)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.clear();
    // Puts Alpha back to 1.0 after an earlier case upgraded it; otherwise "cannot start" would
    // find 2.0 installed and report done.
    testing::make_bundle(jobs[0].app.path, "com.example.Alpha", "1.0");
    for (const auto place : {tool::brew_arm, tool::brew_intel}) fs::remove(tools.calls_file(place));
    if (c.broken) tools.link(tool::brew_arm, unrunnable);
    else if (c.arm) tools.add_script(tool::brew_arm, brew_body(c.err));
    else tools.link(tool::brew_arm, dir / "absent");
    if (c.intel) tools.add_script(tool::brew_intel, brew_body(c.err, tool::brew_intel));
    else tools.link(tool::brew_intel, dir / "absent");

    upgrade_casks(staging, jobs, true, recorder.sink());
    EXPECT_EQ(testing::describe(recorder.final_of(jobs[0].id)), c.finals[0]);
    EXPECT_EQ(testing::describe(recorder.final_of(jobs[1].id)), c.finals[1]);
    if (c.arm && c.intel) {
      EXPECT_TRUE(tools.calls(tool::brew_intel).empty());
    }
    if (!c.arm && !c.intel) {
      EXPECT_EQ(recorder.names(jobs[0].id), Strings{"failed"});  // never installing
    }
  }
}

// A cask's scripts may leave a program running after Homebrew ends; it must not hold the
// installer's lock, or every later install and start-up recovery would wait for it.
TEST_F(HomebrewUpgrade, WhatACaskLeavesRunningDoesNotHoldTheLock) {
  const auto go = dir / "go";
  // The loop goes to the background, so brew ends at once while the loop runs on. Its streams lead
  // to /dev/null, so it keeps none of brew's output open. It waits for the go file, but at most
  // 600 times 0.05 seconds, about 30 seconds, so it ends even if the test never writes that file.
  tools.add_script(tool::brew_arm, "(i=0; while [ ! -e " + sh_quote(go.string()) +
                                       " ] && [ \"$i\" -lt 600 ]; do sleep 0.05; i=$((i + 1)); done) "
                                       "</dev/null >/dev/null 2>&1 &\n");
  tools.link(tool::brew_intel, dir / "absent");
  {
    // The inner block releases this lock before try_take below, so a refusal there can't come from
    // the test's own hold.
    const InstallerLock lock(staging);  // as the update run holds it
    upgrade_casks(staging, jobs, true, recorder.sink());
  }
  EXPECT_NE(InstallerLock::try_take(staging), nullptr) << "what Homebrew left running holds the lock";
  // Written only after the check, because the leftover program must still be running when the lock
  // is tried; the file then ends its loop.
  testing::write_file(go, "");
}

}  // namespace
}  // namespace loam_core::update
