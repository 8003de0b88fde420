#include "core/update/run.hpp"
#include "core/update/code_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "core/backups.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/run_fixture.hpp"
#include "core/testing/scoped_env.hpp"
#include "core/testing/unholdable_lock.hpp"
#include "core/update/recovery.hpp"
#include "core/update/updater.hpp"
#include "core/util/process.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;
namespace tool = util::tool;
using testing::describe;
using testing::PhaseRecorder;
using testing::read_file;
using testing::sh_quote;
using testing::write_file;
using Strings = std::vector<std::string>;

class RunTest : public testing::RunFixture {
 protected:
  // Stages from a table by job id, reporting the phases `stage` reports; counts the calls.
  Stager table_stager(std::map<std::string, Result<Staged>> table) {
    return [this, table = std::move(table)](const Updater&, std::size_t, const Job& job,
                                            const Progress& progress) -> Result<Staged> {
      ++stage_calls;
      progress(job.id, phase::Downloading{0, std::nullopt});
      progress(job.id, phase::Verifying{});
      return table.at(job.id);
    };
  }

  // The new bundle a download of `job` unpacks to.
  Staged staged_app(const Job& job, std::string_view version = "2.0") {
    const auto bundle = testing::make_bundle(dir / "unpacked" / job.app.bundle_id / (job.app.file_name + ".app"),
                                             job.app.bundle_id, version);
    return Staged{.unpacked = unpacked::App{bundle}, .job = job, .identity = code_identity(bundle)};
  }

  void run(std::vector<Job> jobs, bool manual, Stager stage) {
    const RunHooks hooks{.stage = std::move(stage), .sleep = [this](std::chrono::milliseconds) { ++sleeps; }};
    run_jobs(updater(), std::move(jobs), recorder.sink(), manual, hooks);
  }

  // Two backups of one application, the older made first.
  void make_two_backups() {
    testing::make_bundle(backups() / "com.example.kept/1.0/Kept.app", "com.example.kept", "1.0");
    testing::make_bundle(backups() / "com.example.kept/1.1/Kept.app", "com.example.kept", "1.1");
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(backups() / "com.example.kept/1.0", now - std::chrono::hours(2));
    fs::last_write_time(backups() / "com.example.kept/1.1", now - std::chrono::hours(1));
  }
  Strings kept_versions() {
    Strings versions;
    for (const auto& backup : list_backups(backups())) {
      if (backup.bundle_id == "com.example.kept") versions.push_back(backup.version);
    }
    return versions;
  }

  PhaseRecorder recorder;
  std::atomic<int> stage_calls = 0;
  std::atomic<int> sleeps = 0;
};

TEST_F(RunTest, HandOffsAndTheAppStoreNeedNoStaging) {
  for (const int open_status : {0, 1}) {
    SCOPED_TRACE(open_status);
    recorder.clear();
    tools.add(tool::open, "", "", open_status);
    fs::remove(tools.calls_file(tool::open));
    const auto vendor_app = testing::make_bundle(dir / "Vendor Updater.app", "com.vendor.updater", "1");
    const std::vector<Job> jobs = {
        job_for("StoreA", check::install::AppStore{"macappstore://apps.apple.com/app/id1"}),
        job_for("StoreB", check::install::AppStore{"macappstore://apps.apple.com/app/id2"}),
        job_for("Self", check::install::OpenApp{}),
        job_for("Web", check::install::Website{"https://example.com/get"}),
        job_for("Local", check::install::Website{"file:///etc/passwd"}),
        job_for("Vendored", check::install::Vendor{"Vendor Updater", vendor_app.string()}),
        job_for("Lost", check::install::Vendor{"Gone", (dir / "Gone.app").string()}),
        job_for("Nothing", check::install::None{}),
    };
    run(jobs, true, table_stager({}));

    const std::string open_failed = "open exited with exit status: 1";
    const auto handed = [&](const char* message) { return open_status == 0 ? "handoff: " + std::string(message) : "failed: " + open_failed; };
    const Strings expected = {
        handed("Finish in the App Store"),
        handed("Finish in the App Store"),
        handed("Opened — finish in the app"),
        handed("Opened the download page"),
        "failed: refusing to open file:///etc/passwd",
        handed("Opened its updater — finish there"),
        "failed: " + (dir / "Gone.app").string() + " is not an app",
        "failed: Loam doesn't know how to update this app",
    };
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_EQ(describe(recorder.final_of(jobs[i].id)), expected[i]) << jobs[i].id;
      EXPECT_EQ(recorder.names(jobs[i].id).size(), 2u) << jobs[i].id;  // queued, then the final phase
    }
    // The updates page once for both App Store jobs; their own links are not used.
    EXPECT_EQ(tools.calls(tool::open), (std::vector<Strings>{{"macappstore://showUpdatesPage"},
                                                             {jobs[2].app.path.string()},
                                                             {"https://example.com/get"},
                                                             {vendor_app.string()}}));
    EXPECT_EQ(stage_calls, 0);
    EXPECT_FALSE(fs::exists(staging()));
  }
}

TEST_F(RunTest, EmptyBatchStillCleansUp) {
  write_file(staging() / "0/left-over.zip", "old");
  make_two_backups();
  run({}, true, table_stager({}));
  EXPECT_EQ(recorder.size(), 0u);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(kept_versions(), Strings{"1.1"});  // only the newest backup stays
}

TEST_F(RunTest, AnApplicationRecoveryCannotPutBackKeepsEveryBackup) {
  make_two_backups();
  // Kept's old copy waits aside and its place's folder is gone, so it cannot go back.
  const fs::path aside = staging() / "aside-0.app";
  testing::make_bundle(aside, "com.example.kept", "1.0");
  ASSERT_TRUE(note_place(aside, dir / "Gone/Kept.app"));
  run({}, true, table_stager({}));
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_EQ(kept_versions(), (Strings{"1.1", "1.0"}));
}

// An old copy that recovery could not put back with the user's rights (its folder the user cannot
// change; an immutable folder stands in, which the stand-in prompt lifts as the administrator's
// rights would): a run the user starts puts it back after the password prompt; a cancelled prompt
// or an automatic run keeps it aside with every backup of its application.
TEST_F(RunTest, APutBackThatNeedsThePasswordWaitsForARunTheUserStarts) {
  // The administrator settles only places in the application folders: the home's one here.
  const fs::path apps = home() / "Applications";
  const auto chattr = [&](const char* flag) {
    const auto ran = util::run_process("/usr/bin/chattr", {flag, apps.string()});
    return ran && ran->status.success();
  };
  fs::create_directories(apps);
  if (!chattr("+i") || !chattr("-i")) GTEST_SKIP() << "this volume cannot make a folder immutable";
  const struct {
    const char* name;
    bool manual;
    bool cancel;
    bool put_back;
  } cases[] = {
      {"a run the user started", true, false, true},
      {"the prompt cancelled", true, true, false},
      {"an automatic run", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)chattr("-i");
    fs::remove_all(apps);
    fs::remove_all(backups());
    fs::remove_all(tools.dir() / "osascript.prompts");
    fs::remove(tools.calls_file(tool::osascript));
    make_two_backups();
    const fs::path place = apps / "Kept.app";
    testing::make_bundle(place, "com.example.kept", "1.1");
    const auto step = replace_in_place(staging(), dir / "new/Kept.app", place, "aside-0", true);
    ASSERT_TRUE(note_places({{0, step}}));
    fs::rename(place, step.aside);  // cut between the renames
    testing::add_osascript(tools, {.cancel = c.cancel});
    const auto prompt = tools.dir() / "osascript-prompt";
    fs::remove(prompt);
    fs::copy_file(util::tool_path(tool::osascript), prompt);
    tools.add_script(tool::osascript, (c.cancel ? "" : "/usr/bin/chattr -i " + sh_quote(apps.string()) + "\n") +
                                          "exec " + sh_quote(prompt.string()) + " \"$@\"\n");
    ASSERT_TRUE(chattr("+i"));

    run({}, c.manual, table_stager({}));
    (void)chattr("-i");

    EXPECT_EQ(testing::osascript_prompts(tools), c.manual ? Strings{std::string(kInstallPrompt)} : Strings{});
    EXPECT_EQ(fs::exists(place), c.put_back);
    EXPECT_EQ(fs::exists(step.aside), !c.put_back);
    EXPECT_EQ(kept_versions(), c.put_back ? Strings{"1.1"} : (Strings{"1.1", "1.0"}));
  }
}

TEST_F(RunTest, AnInterruptedRunIsSettledBeforeAnythingIsBackedUp) {
  const Job job = download_job("Left");
  // An earlier run was cut between its two renames: the place is empty, its copy waits aside.
  const fs::path aside = staging() / "aside-0.app";
  fs::create_directories(staging());
  fs::rename(job.app.path, aside);
  ASSERT_TRUE(note_place(aside, job.app.path));
  run({job}, true, table_stager({{job.id, staged_app(job)}}));
  EXPECT_EQ(describe(recorder.final_of(job.id)), "done: 2.0");
  const auto kept = list_backups(backups());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].version, "1.0");
  EXPECT_FALSE(fs::exists(staging()));
}

// Where no process can hold the installer lock, nothing that needs it runs: not even the
// recovery of what an earlier run left aside.
TEST_F(RunTest, ALockNoProcessCanHoldRefusesTheRun) {
  for (const auto& c : testing::UnholdableLock::kCases) {
    SCOPED_TRACE(c.name);
    recorder.clear();
    stage_calls = 0;
    fs::remove_all(home());
    fs::remove_all(apps());
    fs::remove(tools.calls_file(tool::pgrep));
    no_homebrew();
    const Job download = download_job("Left");
    const Job cask = job_for("Brewed", check::install::Homebrew{"brewed"});
    const Job store = job_for("Store", check::install::AppStore{"macappstore://x"});
    // An earlier run was cut between its two renames: its copy waits aside.
    const fs::path aside = staging() / "aside-0.app";
    fs::create_directories(staging());
    fs::rename(download.app.path, aside);
    ASSERT_TRUE(note_place(aside, download.app.path));
    const testing::UnholdableLock unholdable(staging(), c.kind);

    run({download, cask, store}, true, table_stager({{download.id, staged_app(download)}}));

    EXPECT_EQ(describe(recorder.final_of(download.id)), "failed: " + std::string(c.refusal));
    EXPECT_EQ(describe(recorder.final_of(cask.id)), "failed: " + std::string(c.refusal));
    EXPECT_EQ(describe(recorder.final_of(store.id)), "handoff: Finish in the App Store");
    EXPECT_EQ(stage_calls, 0);
    EXPECT_TRUE(tools.calls(tool::pgrep).empty());  // nothing was asked to quit
    EXPECT_TRUE(fs::exists(aside)) << "recovery ran unlocked";
    EXPECT_FALSE(fs::exists(download.app.path));
    EXPECT_TRUE(list_backups(backups()).empty());
    EXPECT_TRUE(testing::installer_lock_free());
  }
}

TEST_F(RunTest, RepeatedIdIsUpdatedOnce) {
  const Job job = download_job("Twice");
  Job again = job;
  again.version = "3.0";
  run({job, again}, true, table_stager({{job.id, staged_app(job)}}));
  EXPECT_EQ(recorder.names(job.id),
            (Strings{"queued", "queued", "downloading", "verifying", "installing", "done"}));
  EXPECT_EQ(describe(recorder.final_of(job.id)), "done: 2.0");
  EXPECT_EQ(stage_calls, 1);
}

TEST_F(RunTest, EarlyStopsTouchNothing) {
  struct Case {
    const char* name;
    bool cache_blocked;      // the staging folder cannot be created
    std::uint64_t free_kib;  // what df reports
    bool with_download;
    const char* stop;  // the message of the stop, or none when the run goes on
  };
  const Case cases[] = {
      {"no staging folder", true, 100'000'000, true, "Loam can't write its cache: Not a directory (os error 20)"},
      {"too little space", false, 1'953'124, true,
       "Only 2.0 GB free on this disk. Free up some space, then try again."},
      {"just enough space", false, 1'953'125, true, nullptr},
      {"too little space for Homebrew alone", false, 1'953'124, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.clear();
    stage_calls = 0;
    fs::remove_all(home());
    fs::remove(tools.calls_file(tool::open));
    fs::remove(tools.calls_file(tool::pgrep));
    make_two_backups();
    if (c.cache_blocked) write_file(home() / "Library/Caches", "a file");
    set_free_kib(c.free_kib);
    no_homebrew();

    Job download = download_job("Fetched");
    const Job cask = job_for("Brewed", check::install::Homebrew{"brewed"});
    const Job store = job_for("Store", check::install::AppStore{"macappstore://x"});
    std::vector<Job> jobs = {cask, store};
    if (c.with_download) jobs.insert(jobs.begin(), download);
    run(jobs, true, table_stager({{download.id, staged_app(download)}}));

    EXPECT_EQ(describe(recorder.final_of(store.id)), "handoff: Finish in the App Store");
    if (c.stop) {
      EXPECT_EQ(describe(recorder.final_of(download.id)), "failed: " + std::string(c.stop));
      EXPECT_EQ(describe(recorder.final_of(cask.id)), "failed: " + std::string(c.stop));
      EXPECT_EQ(stage_calls, 0);
      EXPECT_EQ(tools.calls(tool::open), (std::vector<Strings>{{"macappstore://showUpdatesPage"}}));
      EXPECT_TRUE(tools.calls(tool::pgrep).empty());  // nothing was asked to quit
      EXPECT_EQ(kept_versions(), (Strings{"1.1", "1.0"}));
      if (!c.cache_blocked) {
        EXPECT_TRUE(fs::is_empty(staging()));
      }
    } else {
      if (c.with_download) {
        EXPECT_EQ(describe(recorder.final_of(download.id)), "done: 2.0");
      }
      EXPECT_EQ(describe(recorder.final_of(cask.id)), "failed: Homebrew isn't installed");
      EXPECT_EQ(kept_versions(), Strings{"1.1"});
      EXPECT_FALSE(fs::exists(staging()));
    }
  }
}

// Records which stage calls have begun, so a test can order when they return.
class StageGates {
 public:
  void enter(std::size_t index) {
    const std::lock_guard lock(mutex_);
    entered_.insert(index);
    changed_.notify_all();
  }
  void wait_for(std::initializer_list<std::size_t> indices) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::ranges::all_of(indices, [&](auto i) { return entered_.contains(i); }); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::size_t> entered_;
};

TEST_F(RunTest, ScriptResultsFollowTheOrderStagingFinished) {
  // Six downloads on three threads. A thread asks for a new position only after adding its
  // staged update, so the stage call for a position shows that an earlier update was added:
  // positions 0, 1 and 2 finish in the order 2, 0, 1; positions 3 to 5 fail. Only exactly three
  // threads can bring this order about.
  const std::vector<Job> jobs = {download_job("First"), download_job("Second"), download_job("Third"),
                                 download_job("Fourth"), download_job("Fifth"), download_job("Sixth")};
  std::vector<Staged> staged;
  for (std::size_t i = 0; i < 3; ++i) staged.push_back(staged_app(jobs[i]));
  testing::make_copy_fail(path_of(staged[0].unpacked));  // First's copy fails before the script
  StageGates gates;
  const Stager stage = [&](const Updater&, std::size_t index, const Job& job, const Progress& progress) -> Result<Staged> {
    gates.enter(index);
    progress(job.id, phase::Verifying{});
    switch (index) {
      case 0: gates.wait_for({3}); return staged[0];
      case 1: gates.wait_for({4}); return staged[1];
      case 2: return staged[2];
      default: gates.wait_for({3, 4, 5}); return fail("the download doesn't contain this app");
    }
  };
  // The user script runs as written, except that the line of step 2 goes missing.
  const auto kept = dir / "commit.sh";
  tools.add_script(tool::sh, "cp \"$1\" " + sh_quote(kept.string()) + "\n/bin/sh \"$1\" | grep -v '^LOAM-OK 2$'\n");

  run(jobs, true, stage);

  EXPECT_EQ(describe(recorder.final_of(jobs[2].id)), "done: 2.0");
  EXPECT_EQ(describe(recorder.final_of(jobs[0].id)), "failed: Copying the new version failed; the old one was put back");
  EXPECT_EQ(describe(recorder.final_of(jobs[1].id)), "failed: The install step didn't report back");
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(describe(recorder.final_of(jobs[i].id)), "failed: the download doesn't contain this app");
  }
  EXPECT_EQ(recorder.names(jobs[0].id), (Strings{"queued", "verifying", "installing", "failed"}));
  EXPECT_EQ(app::InstalledApp::read(jobs[0].app.path)->version, "1.0");  // put back

  // Step n moves its installed copy aside beside its place and reports under n; First's step, whose
  // copy failed, is not in the script.
  const std::string script = read_file(kept);
  EXPECT_EQ(script.find(sh_quote(jobs[0].app.path.string())), std::string::npos);
  const std::size_t order[] = {2, 0, 1};
  for (const std::size_t n : {0, 2}) {
    const auto& place = jobs[order[n]].app.path;
    const auto aside = place.parent_path() / ("." + place.filename().string() + ".loam-old");
    const auto move = script.find("/bin/mv " + sh_quote(place.string()) + " " + sh_quote(aside.string()) + "; then");
    ASSERT_NE(move, std::string::npos) << n;
    EXPECT_EQ(script.substr(script.find("LOAM-", move), 9 + std::to_string(n).size()), "LOAM-OK " + std::to_string(n) + "'");
  }
  EXPECT_EQ(list_backups(backups()).size(), 3u);  // every staged update was backed up first
}

TEST_F(RunTest, AdministratorStep) {
  struct Case {
    const char* name;
    bool manual;
    bool cancel;
    const char* package;  // the final phase of the package job
  };
  const Case cases[] = {
      {"manual", true, false, "done: 2.0"},
      {"cancelled", true, true, "failed: Cancelled"},
      {"automatic", false, false, "failed: Needs your password. Update it from Loam."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.clear();
    fs::remove_all(dir / "Applications");
    fs::remove_all(backups());
    fs::remove_all(tools.dir() / "osascript.prompts");
    fs::remove(tools.calls_file(tool::osascript));
    fs::remove(tools.calls_file(tool::installer));
    const auto quit = dir / "quit";
    fs::remove(quit);
    testing::add_osascript(tools, {.cancel = c.cancel, .on_quit = "touch " + sh_quote(quit.string()) + "\n"});
    const Job user = download_job("Plain");
    const Job pkg = download_job("Packaged");
    // The package installs version 2.0; the packaged application is running.
    const auto installed_plist = pkg.app.path / "Contents/Info.plist";
    const auto new_plist = testing::make_bundle(dir / "new/Packaged.app", pkg.app.bundle_id, "2.0") / "Contents/Info.plist";
    tools.add_script(tool::installer, tools.record_calls(tool::installer) + "cp " + sh_quote(new_plist.string()) + " " +
                                          sh_quote(installed_plist.string()) + "\n");
    tools.add_script(tool::pgrep, "case \"$2\" in *Packaged*) [ ! -e " + sh_quote(quit.string()) + " ] ;; *) false ;; esac\n");
    const auto pkg_file = write_file(dir / "Packaged.pkg", "xar!");
    const Staged pkg_staged{.unpacked = unpacked::Pkg{pkg_file}, .job = pkg};

    run({user, pkg}, c.manual, table_stager({{user.id, staged_app(user)}, {pkg.id, pkg_staged}}));

    EXPECT_EQ(describe(recorder.final_of(user.id)), "done: 2.0");  // the user's own script
    EXPECT_EQ(describe(recorder.final_of(pkg.id)), c.package);
    if (c.manual) {
      EXPECT_EQ(testing::osascript_prompts(tools), Strings{std::string(kInstallPrompt)});
      // The script's own text goes to the dialog, not a file that could change while it is open.
      const auto runs = testing::osascript_admin_runs(tools);
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_NE(runs[0].find("-pkg"), std::string::npos) << runs[0];
      EXPECT_EQ(runs[0].find("commit-admin.sh"), std::string::npos) << runs[0];
      EXPECT_EQ(tools.calls(tool::installer).size(), c.cancel ? 0u : 1u);
    } else {
      // Decided before quitting: the running application is left alone and not backed up.
      EXPECT_EQ(recorder.names(pkg.id), (Strings{"queued", "downloading", "verifying", "failed"}));
      EXPECT_TRUE(tools.calls(tool::osascript).empty());
      for (const auto& backup : list_backups(backups())) EXPECT_NE(backup.bundle_id, pkg.app.bundle_id);
    }
  }
}

// Before the script runs, Loam's note of the place reaches the disk (the note, then the folder
// holding it and, as that folder is new, the support folder), and with the user's rights so does
// Loam's copy of the new version: every file under its temporary name, its folders, the copy, and
// after the rename to its final name the folder holding it. The script then only renames, so the
// new version is copied once. With the administrator's rights (a home of another user's here) the
// script makes the copy itself.
TEST_F(RunTest, LoamFlushesTheNoteAndItsCopyBeforeTheScript) {
  for (const bool admin : {false, true}) {
    SCOPED_TRACE(admin ? "administrator" : "user");
    recorder.clear();
    fs::remove_all(apps());
    fs::create_directories(apps());
    fs::remove(tools.calls_file(tool::ditto));
    const fs::path recovery = notes_dir(staging());
    fs::remove_all(recovery);
    const auto someone = dir / "someone";
    fs::create_directories(someone);
    ASSERT_EQ(::chown(someone.c_str(), 4321, 4321), 0);
    testing::ScopedEnv home("HOME", (admin ? someone : this->home()).c_str());
    const Job job = download_job("Flushed");
    const Staged staged = staged_app(job);
    std::vector<fs::path> flushed;
    std::vector<std::string> versions_then;
    const RunHooks hooks{.stage = table_stager({{job.id, staged}}),
                         .sleep = [](std::chrono::milliseconds) {},
                         .flush = [&](const fs::path& path) -> Result<void> {
                           flushed.push_back(path);
                           versions_then.push_back(app::InstalledApp::read(job.app.path)->version);
                           return flush_to_disk(path);
                         }};
    run_jobs(updater(), {job}, recorder.sink(), true, hooks);

    EXPECT_EQ(describe(recorder.final_of(job.id)), "done: 2.0");
    EXPECT_EQ(tools.calls(tool::ditto).size(), 1u) << "copied twice";
    EXPECT_EQ(versions_then, Strings(flushed.size(), "1.0")) << "flushed after the script ran";
    const fs::path note = recovery / "aside-0.app.place";
    ASSERT_GE(flushed.size(), 3u);
    EXPECT_EQ(std::vector(flushed.begin(), flushed.begin() + 3),
              (std::vector<fs::path>{fs::path(note.string() + ".tmp"), recovery, recovery.parent_path()}));
    if (admin) {
      EXPECT_EQ(flushed.size(), 3u);
      continue;
    }
    const fs::path temp = temp_copy_path(job.app.path);
    std::set<fs::path> files;
    for (const auto& [relative, bytes] : testing::file_tree(path_of(staged.unpacked))) files.insert(temp / relative);
    ASSERT_GT(flushed.size(), 3 + files.size() + 1);
    EXPECT_EQ(std::set<fs::path>(flushed.begin() + 3, flushed.begin() + 3 + static_cast<std::ptrdiff_t>(files.size())), files);
    EXPECT_EQ(flushed[flushed.size() - 2], temp);
    EXPECT_EQ(flushed.back(), apps());
  }
}

// An administrator's step that failed with its installed copy in place, for a reason that stays: a
// folder at the step's own temporary name holding another file, which neither the user nor root's
// step removes (an immutable folder stands in for one of root's). Each later run the user starts
// fails the update with the same message without asking for the password, until the place
// changes: once when the folder changes (or Loam's record of the try names no message), and with
// that folder gone, the update goes in.
TEST_F(RunTest, AnAdministratorsStepThatFailedIsNotAskedForAgainUntilItsPlaceChanges) {
  const Job job = download_job("Held");
  const fs::path temp = temp_copy_path(job.app.path);
  write_file(temp / "the administrator's", "kept");
  fs::permissions(temp, static_cast<fs::perms>(0700));
  const auto chattr = [&](const char* flag) {
    const auto ran = util::run_process("/usr/bin/chattr", {flag, temp.string()});
    return ran && ran->status.success();
  };
  if (!chattr("+i")) GTEST_SKIP() << "this volume cannot make a folder immutable";
  struct Mutable {
    std::function<bool(const char*)> chattr;
    ~Mutable() { (void)chattr("-i"); }
  } left_mutable{chattr};
  // A home of another user's: the application needs the administrator's rights.
  const auto someone = dir / "someone";
  fs::create_directories(someone);
  ASSERT_EQ(::chown(someone.c_str(), 4321, 4321), 0);
  testing::ScopedEnv home("HOME", someone.c_str());
  const auto run_once = [&] {
    recorder.clear();
    fs::remove_all(tools.dir() / "osascript.prompts");
    run({job}, true, table_stager({{job.id, staged_app(job)}}));
    return testing::osascript_prompts(tools).size();
  };
  const std::string failed = "failed: " + std::string(kCopyFailed);

  EXPECT_EQ(run_once(), 1u);
  EXPECT_EQ(describe(recorder.final_of(job.id)), failed);
  for (int again = 0; again < 2; ++again) {
    EXPECT_EQ(run_once(), 0u) << "asked again";
    EXPECT_EQ(describe(recorder.final_of(job.id)), failed);
  }
  EXPECT_EQ(read_file(temp / "the administrator's"), "kept");

  // What an older Loam recorded of the try, with no message: asked once more, then not again.
  const fs::path tried = notes_dir(staging()) / "aside-0.app.place.tried";
  const std::string record = read_file(tried);
  ASSERT_NE(record.find("\nfailed: "), std::string::npos) << record;
  write_file(tried, record.substr(0, record.find("failed: ")));
  EXPECT_EQ(run_once(), 1u);
  EXPECT_EQ(describe(recorder.final_of(job.id)), failed);
  EXPECT_EQ(run_once(), 0u) << "asked again";

  // The folder changes and still stands in the way: asked once more.
  ASSERT_TRUE(chattr("-i"));
  write_file(temp / "another", "kept");
  ASSERT_TRUE(chattr("+i"));
  EXPECT_EQ(run_once(), 1u);
  EXPECT_EQ(describe(recorder.final_of(job.id)), failed);
  EXPECT_EQ(run_once(), 0u) << "asked again";

  ASSERT_TRUE(chattr("-i"));
  fs::remove_all(temp);
  EXPECT_EQ(run_once(), 1u);
  EXPECT_EQ(describe(recorder.final_of(job.id)), "done: 2.0");
}

// An administrator's step that failed for a reason of its own run (the disk full as root copied),
// while something else stays beside its place that neither the user nor root removes (a folder of
// root's at the new copy's name, as an earlier release may have left one; an immutable folder
// stands in): the next run the user starts asks for the password again, and the update goes in.
TEST_F(RunTest, AnAdministratorsStepThatFailedForAReasonOfItsRunIsAskedForAgain) {
  const Job job = download_job("Held");
  const fs::path left = new_copy_path(job.app.path);
  fs::create_directories(left);
  const auto chattr = [&](const char* flag) {
    const auto ran = util::run_process("/usr/bin/chattr", {flag, left.string()});
    return ran && ran->status.success();
  };
  if (!chattr("+i")) GTEST_SKIP() << "this volume cannot make a folder immutable";
  struct Mutable {
    std::function<bool(const char*)> chattr;
    ~Mutable() { (void)chattr("-i"); }
  } left_mutable{chattr};
  // A home of another user's: the application needs the administrator's rights.
  const auto someone = dir / "someone";
  fs::create_directories(someone);
  ASSERT_EQ(::chown(someone.c_str(), 4321, 4321), 0);
  testing::ScopedEnv home("HOME", someone.c_str());
  const auto run_once = [&](bool disk_full) {
    recorder.clear();
    fs::remove_all(tools.dir() / "osascript.prompts");
    Staged staged = staged_app(job);
    const fs::path full = path_of(staged.unpacked) / ".fake-ditto-fails";
    if (disk_full) write_file(full, "");
    else fs::remove(full);
    run({job}, true, table_stager({{job.id, std::move(staged)}}));
    return testing::osascript_prompts(tools).size();
  };

  EXPECT_EQ(run_once(true), 1u);
  EXPECT_EQ(describe(recorder.final_of(job.id)), "failed: " + std::string(kCopyFailed));
  EXPECT_GE(run_once(false), 1u) << "not asked again";
  EXPECT_EQ(describe(recorder.final_of(job.id)), "done: 2.0");
}

TEST_F(RunTest, HoldsTheInstallerLockThroughout) {
  // So a roll back started during the run waits for it.
  const Job job = download_job("Plain");
  auto stage = table_stager({{job.id, staged_app(job)}});
  std::atomic<bool> locked = false;
  run({job}, true, [&](const Updater& u, std::size_t i, const Job& j, const Progress& p) {
    locked = !testing::installer_lock_free();
    return stage(u, i, j, p);
  });
  EXPECT_TRUE(locked);
  EXPECT_EQ(describe(recorder.final_of(job.id)), "done: 2.0");
  EXPECT_TRUE(testing::installer_lock_free());
}

TEST_F(RunTest, CancelledComesOnlyFromThePasswordPrompt) {
  tools.add_script(tool::sh, "echo 'execution error: User canceled. (-128)' >&2\nexit 1\n");
  const Job job = download_job("Plain");
  run({job}, true, table_stager({{job.id, staged_app(job)}}));
  EXPECT_EQ(describe(recorder.final_of(job.id)), "failed: sh: execution error: User canceled. (-128)");
}

TEST_F(RunTest, QuitsRunningAppsAndReopensThem) {
  // Busy quits when asked, Locked quits but cannot be backed up, Stuck never quits.
  const auto state = dir / "state";
  fs::create_directories(state);
  testing::add_osascript(tools, {.on_quit = "touch " + sh_quote(state.string()) + "/\"$1\"\n"});
  tools.add_script(tool::pgrep, "cd " + sh_quote(state.string()) +
                                    "\ncase \"$2\" in\n"
                                    "*Busy*) [ ! -e com.example.busy ] ;;\n"
                                    "*Locked*) [ ! -e com.example.locked ] ;;\n"
                                    "*Stuck*) true ;;\n"
                                    "*) false ;;\nesac\n");
  const Job busy = download_job("Busy");
  const Job locked = download_job("Locked");
  const Job stuck = download_job("Stuck");
  write_file(backups() / "com.example.locked", "not a folder");
  // Busy's download turns out to be the same version: its update fails after the install step.
  run({busy, locked, stuck}, true,
      table_stager({{busy.id, staged_app(busy, "1.0")}, {locked.id, staged_app(locked)}, {stuck.id, staged_app(stuck)}}));

  EXPECT_EQ(recorder.names(busy.id), (Strings{"queued", "downloading", "verifying", "waiting", "installing", "failed"}));
  EXPECT_EQ(describe(recorder.of(busy.id)[3]), "waiting: Asking Busy to quit…");
  EXPECT_EQ(describe(recorder.final_of(busy.id)), "failed: The app is still on the old version");
  EXPECT_EQ(describe(recorder.final_of(locked.id)),
            "failed: Couldn't back up the current version, so nothing was changed: Not a directory (os error 20)");
  EXPECT_EQ(describe(recorder.final_of(stuck.id)), "failed: Stuck is still open. Quit it, then update again.");
  EXPECT_EQ(sleeps, 80);  // 20 seconds of quarter-second waits, all for Stuck

  // Both applications that were quit come back, whatever became of their updates.
  auto reopened = tools.calls(tool::open);
  std::ranges::sort(reopened);
  EXPECT_EQ(reopened, (std::vector<Strings>{{busy.app.path.string()}, {locked.app.path.string()}}));
  const auto backed_up = list_backups(backups());
  ASSERT_EQ(backed_up.size(), 1u);  // Stuck was never backed up
  EXPECT_EQ(backed_up[0].bundle_id, busy.app.bundle_id);
}

TEST_F(RunTest, HomebrewJobsInTheRun) {
  const auto upgraded = testing::make_bundle(dir / "new/Brewed.app", "com.example.brewed", "2.0") / "Contents/Info.plist";
  const Job brewed = job_for("Brewed", check::install::Homebrew{"brewed"});
  const Job optional = job_for("Dashed", check::install::Homebrew{"--force"});
  tools.add_script(tool::brew_arm, tools.record_calls(tool::brew_arm) + "cp " + sh_quote(upgraded.string()) + " " +
                                       sh_quote((brewed.app.path / "Contents/Info.plist").string()) + "\n");
  run({brewed, optional}, true, table_stager({}));
  EXPECT_EQ(recorder.names(brewed.id), (Strings{"queued", "installing", "done"}));
  // A token that brew would take for an option never reaches it.
  EXPECT_EQ(describe(recorder.final_of(optional.id)), "failed: \"--force\" isn't a Homebrew cask name");
  EXPECT_EQ(tools.calls(tool::brew_arm), (std::vector<Strings>{{"upgrade", "--cask", "brewed"}}));
  EXPECT_EQ(list_backups(backups()).size(), 1u);
}

}  // namespace
}  // namespace loam_core::update
