// A power cut at every step: an install, an administrator install, a roll-back and Loam's own
// swap run in a child process of their own process group, with stand-in tools that count the
// steps (each tool started, each file copied) and kill the whole group at a chosen one. Then
// recovery runs as at the next start, and every application must be whole, at its old or new
// version file by file, found by a scan, with its newest backup kept and staging empty.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "core/backups.hpp"
#include "core/scan.hpp"
#include "core/selfupdate.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/run_fixture.hpp"
#include "core/testing/web_server.hpp"
#include "core/update/installer_lock.hpp"
#include "core/update/recovery.hpp"
#include "core/update/roll_back.hpp"
#include "core/update/run.hpp"
#include "core/update/scripts.hpp"
#include "core/update/updater.hpp"
#include "core/util/process.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;
namespace tool = util::tool;
using testing::file_tree;
using testing::read_file;
using testing::sh_quote;
using testing::write_file;
using Tree = std::map<std::string, std::string>;

const testing::Signature kTeam{.team = "TEAM0001"};

// Whom a cut kills: Loam with every program it started, or Loam alone (a force quit), its
// scripts going on while the next Loam starts.
enum class Cut { group, loam_alone };

class PowerCut : public testing::RunFixture {
 protected:
  PowerCut() {
    testing::add_codesign(tools);
    testing::add_spctl(tools);
    const std::string copy_tree = copy_tree_function();
    tools.add_script(tool::ditto, copy_tree + R"SH(
if [ "$1" = -x ]; then tick unzip; mkdir -p "$4" && unzip -q -o "$3" -d "$4" >/dev/null; exit $?; fi
if [ "$1" = --noacl ]; then shift; fi
tick ditto; [ -e "$1" ] || exit 1; copy_tree "$1" "$2"
)SH");
    tools.add_script(tool::cp, copy_tree + "shift\ntick cp; [ -e \"$1\" ] || exit 1; copy_tree \"$1\" \"$2\"\n");
    wrap(tool::mv, "/bin/mv");
    wrap(tool::rm, "/bin/rm");
    wrap(tool::perl, "/usr/bin/perl");
    wrap(tool::open, "/bin/true");
    wrap(tool::codesign, util::tool_path(tool::codesign));
    wrap(tool::spctl, util::tool_path(tool::spctl));
    wrap(tool::osascript, util::tool_path(tool::osascript));
    use_fetch_options(testing::trusting());
  }

  fs::path counter() const { return tools.dir() / "ticks"; }
  fs::path target() const { return tools.dir() / "target"; }
  fs::path log() const { return tools.dir() / "tick-log"; }

  fs::path loam_pid() const { return tools.dir() / "loam-pid"; }

  // Every file is copied in two halves with a step between them, so a cut can leave a file
  // half written as well as missing.
  std::string copy_tree_function() const {
    return tick_function() + R"SH(
copy_tree() {
  mkdir -p "$2" || exit 1
  (cd "$1" && find . -type d | sort) | while IFS= read -r d; do mkdir -p "$2/$d"; done
  (cd "$1" && find . -type f | sort) | while IFS= read -r f; do
    head -c 7 "$1/$f" > "$2/$f"; tick "copy $f"; cp "$1/$f" "$2/$f"
  done
}
delete_files() {
  [ -d "$1" ] && [ ! -L "$1" ] || return 0
  (cd "$1" && find . -type f | sort) | while IFS= read -r f; do tick "delete $f"; /bin/rm -f "$1/$f"; done
}
)SH";
  }

  // A move to another volume is what mv makes of it there, a copy and then a delete, and every
  // deletion goes one file at a time, each file a step.
  void move_and_delete_file_by_file() {
    tools.add_script(tool::mv, copy_tree_function() + R"SH(
if [ "$(stat -c %d "$1")" != "$(stat -c %d "$(dirname "$2")")" ]; then
  tick "mv to another volume"; copy_tree "$1" "$2" || exit 1; delete_files "$1"; exec /bin/rm -rf "$1"
fi
tick mv; exec /bin/mv "$@"
)SH");
    tools.add_script(tool::rm, copy_tree_function() + R"SH(
tick rm
for p in "$@"; do case "$p" in -*) ;; *) delete_files "$p" ;; esac; done
exec /bin/rm "$@"
)SH");
  }

  fs::path cut_mode() const { return tools.dir() / "cut-mode"; }

  // Counts one step; at the chosen one Loam dies, and with it, in a power cut, every process of
  // the step's group (a detached script's group is its own).
  std::string tick_function() const {
    const std::string c = sh_quote(counter().string());
    return "tick() {\n  read n < " + c + "; n=$((n + 1)); echo $n > " + c + "\n  echo \"$n $1\" >> " +
           sh_quote(log().string()) + "\n  read t < " + sh_quote(target().string()) +
           "\n  if [ \"$n\" = \"$t\" ]; then\n    read p < " + sh_quote(loam_pid().string()) + "; read m < " +
           sh_quote(cut_mode().string()) +
           "\n    kill -KILL \"$p\"\n    if [ \"$m\" = group ]; then kill -KILL 0; sleep 10; fi\n  fi\n}\n";
  }

  void tick_in_process(const std::string& what) const {
    const int n = std::stoi("0" + read_file(counter())) + 1;
    write_file(counter(), std::to_string(n));
    std::ofstream(log(), std::ios::app) << n << " " << what << "\n";
    if (std::to_string(n) == read_file(target())) ::kill(0, SIGKILL);
  }

  void wrap(std::string_view macos_path, const std::string& program) {
    const auto inner = tools.dir() / ("inner" + std::to_string(wrapped_++));
    if (program.starts_with(tools.dir().string())) fs::copy_file(program, inner);
    tools.add_script(macos_path, tick_function() + "tick " + sh_quote(fs::path(macos_path).filename().string()) +
                                     "\nexec " + sh_quote(fs::exists(inner) ? inner.string() : program) + " \"$@\"\n");
  }

  // Runs `scenario` in a child of its own process group, killed at step `at` (0: never).
  // Answers whether the child was killed.
  bool run_cut_at(int at, Cut cut, const std::function<void()>& scenario) {
    write_file(counter(), "0");
    write_file(target(), std::to_string(at));
    write_file(log(), "");
    write_file(cut_mode(), cut == Cut::group ? "group\n" : "alone\n");
    const pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);
      write_file(loam_pid(), std::to_string(::getpid()) + "\n");
      scenario();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == SIGKILL : WEXITSTATUS(status) == 0);
    return WIFSIGNALED(status);
  }

  // The table: a run without a cut counts the steps, then a cut at each one of them. The next
  // start follows at once, as start-up does it: under the installer lock, which a script left
  // running still holds, so its recovery waits for that script to end.
  void cut_at_every_step(const std::function<void()>& arrange, const std::function<void()>& scenario,
                         const std::function<void(const std::string& step)>& check) {
    arrange();
    ASSERT_FALSE(run_cut_at(0, Cut::group, scenario));
    const int steps = std::stoi(read_file(counter()));
    ASSERT_GT(steps, 3);
    ASSERT_TRUE(recover_when_free(staging(), backups(), {apps()}));
    check("no cut");
    for (const Cut cut : {Cut::group, Cut::loam_alone}) {
      for (int at = 1; at <= steps; ++at) {
        arrange();
        // Loam itself may have quit already when a detached script's step is cut.
        (void)run_cut_at(at, cut, scenario);
        EXPECT_TRUE(recover_when_free(staging(), backups(), {apps()}));  // the next start
        EXPECT_NE(step_at(at), std::to_string(at)) << "the run never reached step " << at;
        check((cut == Cut::group ? "all killed at " : "loam alone killed at ") + step_at(at));
      }
    }
  }

  // The step counted `at`, as the log has it.
  std::string step_at(int at) const {
    std::istringstream lines(read_file(log()));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with(std::to_string(at) + " ")) return line;
    }
    return std::to_string(at);
  }

  void reset() {
    for (const auto& folder : {apps(), home() / "Library"}) fs::remove_all(folder);
    fs::create_directories(apps());
  }

  fs::path make_app(const fs::path& bundle, const std::string& id, const std::string& version) const {
    testing::make_full_bundle(bundle, id, version);
    testing::sign_bundle(bundle, kTeam);
    return bundle;
  }

  Tree tree_of(const std::string& id, const std::string& version) const {
    testing::TempDir holder;
    return file_tree(make_app(holder.path() / "X.app", id, version));
  }

  // The place holds one whole version, the newest backup is whole, staging is settled.
  void expect_whole(const std::string& step, const fs::path& place, const std::string& id, const Tree& old_tree,
                    const Tree& new_tree, const Tree& newest_backup) const {
    SCOPED_TRACE(step);
    const Tree now = file_tree(place);
    EXPECT_TRUE(now == old_tree || now == new_tree) << "the place holds " << now.size() << " files";
    EXPECT_FALSE(fs::exists(fs::symlink_status(new_copy_path(place))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(place / new_copy_path(place).filename()))) << "a nested bundle";
    // The next check's scan finds it, so its backups are not taken for a deleted application's.
    const auto scanned = scan::scan({place.parent_path()});
    EXPECT_EQ(std::ranges::count(scanned, id, &app::InstalledApp::bundle_id), 1);
    bool found = false;
    for (const auto& backup : list_backups(backups())) {
      if (backup.bundle_id != id || !backup.newest) continue;
      found = true;
      EXPECT_EQ(file_tree(backup.path), backup.version == "1.0" ? old_tree : newest_backup) << backup.version;
    }
    EXPECT_TRUE(found) << "no backup of " << id;
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_TRUE(held_bundle_ids(staging()).empty());
  }

  // Download, verify, unpack, backup copy and the install script of one update run; `arranged`
  // runs after each rese
  void update_run_table(const std::function<void()>& arranged) {
    const auto zip_root = dir / "zip";
    make_app(zip_root / "Alpha.app", "com.example.alpha", "2.0");
    ASSERT_TRUE(util::run_process("/bin/sh", {"-c", "cd " + sh_quote(zip_root.string()) + " && zip -qr ../Alpha.zip Alpha.app"}));
    const std::string zip_bytes = read_file(dir / "Alpha.zip");
    const Tree old_tree = tree_of("com.example.alpha", "1.0");
    const Tree new_tree = tree_of("com.example.alpha", "2.0");
    const Tree older_backup = tree_of("com.example.alpha", "0.9");
    const fs::path place = apps() / "Alpha.app";
    Job job;

    cut_at_every_step(
        [&] {
          reset();
          arranged();
          make_app(place, "com.example.alpha", "1.0");
          make_app(backups() / "com.example.alpha/0.9/Alpha.app", "com.example.alpha", "0.9");
          job = Job{.id = place.string(), .app = *app::InstalledApp::read(place), .version = "2.0"};
        },
        [&] {
          testing::TestWebServer server;
          server.server().Get("/Alpha.zip", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(zip_bytes, "application/zip");
          });
          server.start();
          Job served = job;
          served.install = check::install::Download{server.url("/Alpha.zip")};
          served.source = sources::Source::github;
          run_jobs(updater(), {served}, [&](std::string, Phase phase) {
            if (const auto* downloading = std::get_if<phase::Downloading>(&phase); downloading && downloading->received == 0) {
              tick_in_process("download");
            } else if (std::holds_alternative<phase::Verifying>(phase)) {
              tick_in_process("verify");
            }
          }, true, {.sleep = [](std::chrono::milliseconds) {}});
        },
        [&](const std::string& step) {
          expect_whole(step, place, "com.example.alpha", old_tree, new_tree, older_backup);
          // Nothing of ours stays beside the application.
          EXPECT_EQ(std::distance(fs::directory_iterator(apps()), fs::directory_iterator()), 1) << step;
        });
  }

  // Loam 1.0 in its place with its backup, and 2.0 staged for Loam's own update, which `swap`
  // installs from the job folder; after the next start nothing of the self-update is left.
  void self_update_table(const std::function<void(const fs::path& place, const fs::path& job)>& swap) {
    const std::string id(selfupdate::kBundleId);
    const Tree old_tree = tree_of(id, "1.0");
    const Tree new_tree = tree_of(id, "2.0");
    const fs::path place = apps() / "Loam.app";
    const fs::path job = selfupdate::self_update_dir(staging()) / "0";
    cut_at_every_step(
        [&] {
          reset();
          make_app(place, id, "1.0");
          make_app(backups() / id / "1.0/Loam.app", id, "1.0");
          make_app(job / "unpacked/Loam.app", id, "2.0");
        },
        [&] { swap(place, job); },
        [&](const std::string& step) {
          expect_whole(step, place, id, old_tree, new_tree, old_tree);
          EXPECT_FALSE(fs::exists(selfupdate::self_update_dir(staging()))) << step;
        });
  }

  // A fresh folder on another volume than this test's (/dev/shm), or none.
  std::optional<fs::path> other_volume() const {
    struct stat shm {}, here {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev ||
        ::access("/dev/shm", W_OK) != 0) {
      return std::nullopt;
    }
    char pattern[] = "/dev/shm/loam-caches-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return std::nullopt;
    return fs::path(pattern);
  }

  // Loam's caches folder, emptied, on that other volume.
  void caches_on(const fs::path& caches) const {
    fs::remove_all(caches);
    fs::create_directories(caches);
    fs::create_directories(home() / "Library");
    fs::create_directory_symlink(caches, home() / "Library/Caches");
  }

  // Beta 1.0 replaced by 2.0 through the administrator's script; `arranged` runs after each reset.
  void administrator_table(const std::function<void()>& arranged) {
    const Tree old_tree = tree_of("com.example.beta", "1.0");
    const Tree new_tree = tree_of("com.example.beta", "2.0");
    const fs::path place = apps() / "Beta.app";
    const fs::path fresh = staging() / "0/unpacked/Beta.app";
    cut_at_every_step(
        [&] {
          reset();
          arranged();
          make_app(place, "com.example.beta", "1.0");
          make_app(backups() / "com.example.beta/1.0/Beta.app", "com.example.beta", "1.0");
          make_app(fresh, "com.example.beta", "2.0");
        },
        [&] {
          const InstallerLock lock(staging());  // as the update run holds it
          auto replace = replace_in_place(staging(), fresh, place, "aside-0", true);
          replace.installed_id = file_id(place);
          (void)run_steps(staging() / "commit-admin.sh", {{0, replace}}, kInstallPrompt);
        },
        [&](const std::string& step) {
          expect_whole(step, place, "com.example.beta", old_tree, new_tree, old_tree);
          EXPECT_EQ(std::distance(fs::directory_iterator(apps()), fs::directory_iterator()), 1) << step;
        });
  }

  int wrapped_ = 0;
};

TEST_F(PowerCut, UpdateRun) {
  update_run_table([] {});
}

// Loam's caches on another volume than the application (a symbolic link there): the copy set
// aside stays on the application's volume, so a cut never finds a move half done.
TEST_F(PowerCut, UpdateRunWithStagingOnAnotherVolume) {
  const auto caches = other_volume();
  if (!caches) GTEST_SKIP() << "no second volume: /dev/shm is missing, not writable or on this test's volume";
  move_and_delete_file_by_file();
  update_run_table([&] { caches_on(*caches); });
  fs::remove_all(*caches);
}

// The same replacement through the administrator prompt (run as this test's own user): Loam
// copies and flushes the new version in staging, and the script, which travels inside the
// command, only renames it beside the place and into it.
TEST_F(PowerCut, AdministratorScript) {
  administrator_table([] {});
}

// The administrator's script copies to the application's volume itself and flushes the copy.
TEST_F(PowerCut, AdministratorScriptWithStagingOnAnotherVolume) {
  const auto caches = other_volume();
  if (!caches) GTEST_SKIP() << "no second volume: /dev/shm is missing, not writable or on this test's volume";
  move_and_delete_file_by_file();
  administrator_table([&] { caches_on(*caches); });
  fs::remove_all(*caches);
}

TEST_F(PowerCut, RollBack) {
  const Tree old_tree = tree_of("com.example.gamma", "1.0");
  const Tree new_tree = tree_of("com.example.gamma", "2.0");
  const fs::path place = apps() / "Gamma.app";
  cut_at_every_step(
      [&] {
        reset();
        make_app(place, "com.example.gamma", "2.0");
        make_app(backups() / "com.example.gamma/1.0/Gamma.app", "com.example.gamma", "1.0");
      },
      [&] {
        const auto app = app::InstalledApp::read(place);
        if (app) (void)restore_newest_backup(staging(), backups(), *app, [](std::chrono::milliseconds) {});
      },
      [&](const std::string& step) { expect_whole(step, place, "com.example.gamma", old_tree, new_tree, old_tree); });
}

// Loam's own update where the volume cannot exchange: the new copy beside the running one, then
// the refusal, which removes it again. The old Loam stays whole at its place throughout.
TEST_F(PowerCut, SelfUpdateRefusedWithoutExchange) {
  self_update_table([&](const fs::path& place, const fs::path& job) {
    const auto refused = [](const fs::path&, const fs::path&) -> Result<void> { return fail(std::string(util::kNoExchange)); };
    (void)selfupdate::hand_over(job / "unpacked/Loam.app", place, 0, refused);
  });
}

// Loam's own update as hand_over makes it: the new copy beside the running one, the exchange,
// and swap.sh, detached, removing the old copy and opening Loam; the old Loam quits meanwhile.
TEST_F(PowerCut, SelfUpdateHandOver) {
  self_update_table([&](const fs::path& place, const fs::path& job) {
    // The swap waits for no process; this one waits for the swap, which holds the lock.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    if (!selfupdate::hand_over(job / "unpacked/Loam.app", place, static_cast<std::uint32_t>(gone))) return;
    const InstallerLock swapped(staging());
  });
}

}  // namespace
}  // namespace loam_core::update
