#pragma once
// An ordinary user's home beside an application folder only the super-user can change, where the
// administrator's rights meet what the user's own processes can write. The user's side runs in a
// child with an ordinary user's rights; the administrator's script runs as the test's super-user,
// as the password prompt would run it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/backups.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/child_process.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/update/code_identity.hpp"
#include "core/update/job.hpp"
#include "core/update/recovery.hpp"
#include "core/update/scripts.hpp"
#include "core/util/paths.hpp"
#include "core/util/process.hpp"
#include "core/util/tools.hpp"

namespace loam_core::testing {

namespace fs = std::filesystem;
namespace tool = util::tool;
using update::CommitStep;
using update::Dirs;
using update::code_identity;
using update::commit_script;
using update::file_id;
using update::held_bundle_ids;
using update::list_backups;
using update::note_places;
using update::notes_in;
using update::old_copy_path;
using update::recover;
using update::replace_in_place;
using update::settle_as_admin;
using update::write_script;

inline void own(const fs::path& path, uid_t uid, gid_t gid) { ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path; }

// Every entry of a tree, the tree itself included, links themselves not followed.
inline std::vector<fs::path> entries(const fs::path& tree) {
  std::vector<fs::path> all{tree};
  for (fs::recursive_directory_iterator it(tree), end; it != end; ++it) all.push_back(it->path());
  return all;
}

// The world: the application folder `apps`, the user's `home` with Loam's folders, stand-in tools.
class AdminWorld : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path apps = dir / "Applications";
  fs::path home = dir / "home";
  Dirs dirs = Dirs::for_home(home);
  testing::FakeTools tools;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user, to be the administrator and another user";
    // The user runs the stand-in tools and reaches the folders.
    for (const auto& open : {dir.path(), tools.dir()}) fs::permissions(open, static_cast<fs::perms>(0755));
    fs::create_directories(apps);
    fs::create_directories(dirs.staging);
    for (const auto& entry : entries(home)) own(entry, testing::ordinary_uid(), testing::ordinary_gid());
    testing::add_ditto(tools);
    testing::add_codesign(tools);
  }

  // Root's Tool 1.0 of TEAM1 at `place`, its set-id helper root's, with `opened` given to the user's
  // group as `mode`; beside it the user's staged Tool 2.0 at `fresh`, signed by `team`, its helper
  // holding `helper`.
  void make_copy_open_to_group(const fs::path& place, const fs::path& opened, fs::perms mode, const fs::path& fresh,
                               const std::string& team, const std::string& helper) {
    for (const auto& gone : {place, fresh.parent_path()}) fs::remove_all(gone);
    make_full_bundle(place, "com.example.tool", "1.0");
    write_file(place / "Contents/MacOS/helper", "old helper");
    testing::sign_bundle(place, {.team = "TEAM1"});
    fs::permissions(place / "Contents/MacOS/helper", static_cast<fs::perms>(04755));
    own(place / opened, 0, testing::ordinary_gid());
    fs::permissions(place / opened, mode);
    make_full_bundle(fresh, "com.example.tool", "2.0");
    write_file(fresh / "Contents/MacOS/helper", helper);
    testing::sign_bundle(fresh, {.team = team});
    for (const auto& entry : entries(fresh.parent_path())) own(entry, testing::ordinary_uid(), testing::ordinary_gid());
  }

  // Runs `work` with the user's rights; fails the test when the child could not run it.
  std::string as_user(const std::function<std::string()>& work, std::optional<std::uint64_t> file_size_limit = {}) {
    for (const auto& tool : fs::directory_iterator(tools.dir())) fs::permissions(tool.path(), static_cast<fs::perms>(0755));
    auto ran = testing::run_in_child({.ordinary_user = true, .file_size_limit = file_size_limit}, work);
    EXPECT_TRUE(ran.has_value()) << ran.error();
    return ran ? *ran : "";
  }

  // The user's Loam asks for the password and the prompt hands its script over; then the
  // administrator runs it, and the prompt answers as the real one does once the script ended
  // (`answered`), or never answers, so Loam sees no run that ended (as when the script is cut).
  // Gives what was handed over; nothing when nothing needed the password.
  std::string settle_with_the_password(bool answered = false) {
    const fs::path handed = home / "handed";  // the prompt runs as the user
    const fs::path done = home / "done";
    for (const auto& gone : {handed, done}) fs::remove(gone);
    // The stand-in prompt hands over from a file of its own, so the real one can take its name.
    const fs::path hand_over = write_file(
        home / "hand-over.sh", "printf '%s\\0' \"$@\" > " + sh_quote(handed.string() + ".tmp") + "\nmv " +
                                   sh_quote(handed.string() + ".tmp") + " " + sh_quote(handed.string()) + "\n" +
                                   (answered ? "i=0; while [ ! -e " + sh_quote(done.string()) +
                                                   " ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i + 1)); done\n"
                                             : "exit 1\n"));
    fs::permissions(hand_over, static_cast<fs::perms>(0755));
    tools.add_script(tool::osascript, "exec /bin/sh " + sh_quote(hand_over.string()) + " \"$@\"\n");
    auto user = std::async(std::launch::async, [&] {
      return as_user([&] {
        settle_as_admin(dirs.staging, "Loam needs your password.", {apps});
        return std::string();
      });
    });
    while (!fs::exists(handed) && user.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    const std::string handed_over = fs::exists(handed) ? read_file(handed) : "";
    std::vector<std::string> args;
    for (std::size_t at = 0, end; (end = handed_over.find('\0', at)) != std::string::npos; at = end + 1) {
      args.push_back(handed_over.substr(at, end - at));
    }
    if (!args.empty()) {
      testing::add_osascript(tools);
      // In a session of its own, so a cut kills the script's group alone.
      args.insert(args.begin(), {"-w", util::tool_path(tool::osascript)});
      const auto ran = util::run_process("/usr/bin/setsid", args);
      EXPECT_TRUE(ran.has_value()) << ran.error();
      if (ran && !cutting()) {
        EXPECT_TRUE(ran->status.success()) << ran->err;
      }
      write_file(done, "");
    }
    user.get();
    return handed_over;
  }

  // Runs `work` with the user's rights, each password prompt it meets answered: the administrator
  // runs what the prompt hands over and the prompt answers with its output. Gives how many came,
  // and what `work` gave.
  std::pair<int, std::string> answering_every_prompt(const std::function<std::string()>& work) {
    testing::add_osascript(tools);
    const fs::path real = tools.dir() / "real-osascript";
    fs::copy_file(util::tool_path(tool::osascript), real, fs::copy_options::overwrite_existing);
    const fs::path handed = home / "handed";
    const fs::path answer = home / "answer";
    const fs::path done = home / "done";
    const fs::path hand_over = write_file(
        home / "hand-over.sh",
        "rm -f " + sh_quote(done.string()) + "\nprintf '%s\\0' \"$@\" > " + sh_quote(handed.string() + ".tmp") + "\nmv " +
            sh_quote(handed.string() + ".tmp") + " " + sh_quote(handed.string()) + "\ni=0; while [ ! -e " +
            sh_quote(done.string()) + " ] && [ $i -lt 12000 ]; do sleep 0.01; i=$((i + 1)); done\ncat " +
            sh_quote(answer.string()) + "\nexit $(cat " + sh_quote(done.string()) + ")\n");
    fs::permissions(hand_over, static_cast<fs::perms>(0755));
    tools.add_script(tool::osascript, "exec /bin/sh " + sh_quote(hand_over.string()) + " \"$@\"\n");
    auto user = std::async(std::launch::async, [&] { return as_user(work); });
    int prompts = 0;
    while (user.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (!fs::exists(handed)) continue;
      const std::string handed_over = read_file(handed);
      fs::remove(handed);
      std::vector<std::string> args{"-w", real.string()};
      for (std::size_t at = 0, end; (end = handed_over.find('\0', at)) != std::string::npos; at = end + 1) {
        args.push_back(handed_over.substr(at, end - at));
      }
      ++prompts;
      const auto ran = util::run_process("/usr/bin/setsid", args);
      EXPECT_TRUE(ran.has_value()) << ran.error();
      write_file(answer, ran ? ran->out : "");
      write_file(done, ran && ran->status.success() ? "0" : "1");
    }
    return {prompts, user.get()};
  }

  // The administrator's step that replaces `place` with `fresh`, as Loam writes it once it verified
  // `fresh`: with its identity and the installed copy's as Loam reads them now.
  static CommitStep::Replace admin_step(const fs::path& place, const fs::path& fresh) {
    return {.new_bundle = fresh, .current = place, .aside = old_copy_path(place, 1), .admin = true,
            .identity = code_identity(fresh), .installed_id = file_id(place)};
  }

  // The administrator's script that replaces `place` with `fresh`, run as this test's super-user.
  Result<util::ProcessOutput> run_admin_replace(const fs::path& place, const fs::path& fresh) {
    const auto step = admin_step(place, fresh);
    const fs::path script = dir / "commit-admin.sh";
    if (!write_script(script, commit_script({{0, step}}))) return fail("the script was not written");
    return util::run_process("/bin/sh", {script.string()});
  }

  // Makes every program a script starts (ditto, perl, rm), and every call of the file program that
  // changes what is on disk, count as one step, and kills the script's process group at step `at`
  // (never for 0).
  void count_steps() {
    const std::string tick = "read n < " + sh_quote(counter().string()) + "; n=$((n + 1)); echo $n > " +
                             sh_quote(counter().string()) + "\nread t < " + sh_quote(target().string()) +
                             "\nif [ \"$n\" = \"$t\" ]; then kill -KILL 0; sleep 10; fi\n";
    const fs::path inner_ditto = tools.dir() / "inner-ditto";
    fs::copy_file(util::tool_path(tool::ditto), inner_ditto, fs::copy_options::overwrite_existing);
    tools.add_script(tool::ditto, tick + "exec " + sh_quote(inner_ditto.string()) + " \"$@\"\n");
    write_file(tools.dir() / "perl-lib/CutSteps.pm",
               "package CutSteps;\nsub tick { open(my $c, '<', " + sh_quote(counter().string()) +
                   ") or return; my $n = <$c> + 1; close($c); open($c, '>', " + sh_quote(counter().string()) +
                   ") or return; print $c $n; close($c); open(my $t, '<', " + sh_quote(target().string()) +
                   ") or return; my $at = <$t>; close($t); if ($n == $at) { kill('KILL', 0); sleep 10; } }\n"
                   "BEGIN { *CORE::GLOBAL::rename = sub { tick(); CORE::rename($_[0], $_[1]) };\n"
                   "  *CORE::GLOBAL::mkdir = sub { tick(); CORE::mkdir($_[0], $_[1]) };\n"
                   "  *CORE::GLOBAL::rmdir = sub { tick(); CORE::rmdir($_[0]) };\n"
                   "  *CORE::GLOBAL::unlink = sub { tick(); CORE::unlink(@_) };\n"
                   "  *CORE::GLOBAL::chmod = sub { tick(); CORE::chmod(@_) }; }\n"
                   "require POSIX; { no warnings 'redefine'; my $l = \\&POSIX::lchown; "
                   "*POSIX::lchown = sub { tick(); $l->(@_) }; }\n1;\n");
    tools.add_script(tool::perl, tick + "exec /usr/bin/perl -I " + sh_quote((tools.dir() / "perl-lib").string()) +
                                     " -MCutSteps \"$@\"\n");
    tools.add_script(tool::rm, tick + "exec /bin/rm \"$@\"\n");
    cut_at(0);
  }
  void cut_at(int at) {
    write_file(counter(), "0");
    write_file(target(), std::to_string(at));
  }
  bool cutting() const { return fs::exists(target()) && read_file(target()) != "0"; }
  int steps_taken() const { return std::stoi(read_file(counter())); }
  fs::path counter() const { return dir / "ticks"; }
  fs::path target() const { return dir / "target"; }

  // As the user, at the next start.
  void recover_as_user() {
    as_user([&] {
      recover(dirs.staging, dirs.backups, {apps});
      return std::string();
    });
  }

  // Tool 1.0 in its place with its backup, the user's folders the user's, and the
  // administrator's step that replaces it with `fresh`, noted as the user notes it.
  auto noted_admin_step(const fs::path& place, const fs::path& fresh) {
    make_full_bundle(place, "com.example.tool", "1.0");
    make_full_bundle(dirs.backups / "com.example.tool/1.0/Tool.app", "com.example.tool", "1.0");
    for (const auto& entry : entries(home)) own(entry, testing::ordinary_uid(), testing::ordinary_gid());
    auto step = replace_in_place(dirs.staging, fresh, place, "aside-0", true);
    step.identity = code_identity(fresh);
    step.installed_id = file_id(place);
    EXPECT_EQ(as_user([&] { return note_places({{0, step}}) ? std::string() : std::string("not noted"); }), "");
    return step;
  }

  // After a cut: the user's recovery, the password, the user's recovery again; then all is settled.
  void expect_settled_after_a_cut(const fs::path& place, const std::map<std::string, std::string>& old_files,
                                  const std::map<std::string, std::string>& new_files) {
    recover_as_user();
    settle_with_the_password();
    recover_as_user();
    expect_settled(place, old_files, new_files);
  }

  // Tool 1.0 replaced by Tool 2.0 at `place`, cut at each step in turn: `run_cut_at(at)` sets the
  // work up, runs it cut at step `at` (never for 0) and gives the steps it took, more than
  // `at_least` uncut. After each cut, recovery and the password settle it all.
  void expect_every_cut_settled(const fs::path& place, int at_least, const std::function<int(int)>& run_cut_at) {
    count_steps();
    const auto old_files = file_tree(make_full_bundle(dir / "old/Tool.app", "com.example.tool", "1.0"));
    const auto new_files = file_tree(make_full_bundle(dir / "new/Tool.app", "com.example.tool", "2.0"));
    const int steps = run_cut_at(0);
    ASSERT_GT(steps, at_least);
    for (int at = 1; at <= steps; ++at) {
      SCOPED_TRACE("cut at step " + std::to_string(at));
      run_cut_at(at);
      cut_at(0);
      expect_settled_after_a_cut(place, old_files, new_files);
    }
  }

  // The application whole in its place, at one of the two versions, with nothing of ours beside
  // it, no note left and its one backup kept.
  void expect_settled(const fs::path& place, const std::map<std::string, std::string>& old_files,
                      const std::map<std::string, std::string>& new_files) {
    const auto now = file_tree(place);
    EXPECT_TRUE(now == old_files || now == new_files) << now.size() << " files in the place";
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(place.parent_path())) {
      beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{place.filename().string()});
    EXPECT_TRUE(notes_in(dirs.recovery).empty());
    EXPECT_TRUE(held_bundle_ids(dirs.staging).empty());
    EXPECT_EQ(list_backups(dirs.backups).size(), 1u);
  }
};

}  // namespace loam_core::testing
