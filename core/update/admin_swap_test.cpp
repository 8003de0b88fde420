// A process of the user's swapping folders between any two of root's actions. The application
// folder is open to the user's group, as an administrator's /Applications is; the administrator's
// script runs as this test's super-user, and at its k-th action (each call of the file program that
// reads a folder, opens, makes, renames, removes, owns or runs something) a child with the user's
// rights makes its swap, then puts things back at the next action where the swap says how. For
// every k: root installs the bundle Loam verified or reports a failed step with the old copy whole,
// no file of root's holds the user's program with a set-id bit, and nothing root did not make is
// removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "core/testing/child_process.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/roots_record.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/update/code_identity.hpp"
#include "core/update/file_program.hpp"
#include "core/update/recovery_notes.hpp"
#include "core/update/scripts.hpp"
#include "core/util/process.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;
namespace tool = util::tool;
using testing::file_tree;
using testing::files_lost;
using testing::files_under;
using testing::FilesById;
using testing::make_full_bundle;
using testing::read_file;
using testing::sh_quote;
using testing::write_file;

constexpr std::string_view kUsersHelper = "the user's helper";

void own_tree(const fs::path& tree, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(tree.c_str(), uid, gid), 0) << tree;
  for (fs::recursive_directory_iterator it(tree), end; it != end; ++it) {
    ASSERT_EQ(::lchown(it->path().c_str(), uid, gid), 0) << it->path();
  }
}

// What the swapping child does, as perl code run with the user's rights; `$place` is the place
// of the step running and `$temp` its temporary folder.
struct Swap {
  std::string swap;
  std::string back = {};  // at the next action, when any
};

class AdminSwap : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path apps = dir / "Applications";
  fs::path place = apps / "Tool.app";
  fs::path staged = dir / "staged";
  fs::path fresh = staged / "Tool.app";
  testing::FakeTools tools;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user, to be the administrator and another user";
    for (const auto& open : {dir.path(), tools.dir()}) fs::permissions(open, static_cast<fs::perms>(0755));
    testing::add_ditto(tools);
    testing::add_codesign(tools);
    write_file(tools.dir() / "perl-lib/SwapAt.pm",
               "package SwapAt; use POSIX ();\nmy $child = 0;\n"
               "sub slurp { open(my $f, '<', $_[0]) or return ''; local $/; my $t = <$f>; close($f); return $t; }\n"
               "sub act { return if $child; my $n = slurp(" + quoted(counter()) + ") + 1;\n"
               "  open(my $c, '>', " + quoted(counter()) + ") or return; print $c $n; close($c);\n"
               "  my $at = slurp(" + quoted(target()) + ") + 0; return if $at == 0;\n"
               "  my $code = $n == $at ? slurp(" + quoted(swap_file()) + ") : $n == $at + 1 ? slurp(" +
                   quoted(back_file()) + ") : ''; return if $code eq '';\n"
               "  my $pid = fork(); return unless defined $pid;\n"
               "  if (!$pid) { $child = 1; $) = '" + std::to_string(testing::ordinary_gid()) + " " +
                   std::to_string(testing::ordinary_gid()) + "'; POSIX::setgid(" + std::to_string(testing::ordinary_gid()) +
                   "); POSIX::setuid(" + std::to_string(testing::ordinary_uid()) + "); POSIX::_exit(1) if $> == 0 || $< == 0;\n"
               "    (my $temp = $place) =~ s{([^/]+)$}{.$1.loam-tmp};\n"
               "    eval $code; POSIX::_exit(0); }\n"
               "  waitpid($pid, 0); }\n"
               // Every action that looks up a name the user can change: entering a folder by its
               // path or by its name in the place's folder, reading, making, renaming or removing a
               // name there, and running a program (which looks up the staged bundle's). What root
               // does inside the folders of root's it holds, and going back into one held open,
               // looks up nothing the user can change.
               "our $place = ($ARGV[0] // '') eq 'settle' ? $ARGV[1] : $ARGV[3];\n"
               "my @folder = stat(($place // '') =~ s{/[^/]+$}{}r);\n"
               "sub in_folder { my @c = stat('.'); return @folder && @c && $c[0] == $folder[0] && $c[1] == $folder[1]; }\n"
               "BEGIN { *CORE::GLOBAL::rename = sub { act() if in_folder(); CORE::rename($_[0], $_[1]) };\n"
               "  *CORE::GLOBAL::lstat = sub (;*) { act() if in_folder(); CORE::lstat($_[0]) };\n"
               "  *CORE::GLOBAL::mkdir = sub { act() if in_folder(); CORE::mkdir($_[0], $_[1]) };\n"
               "  *CORE::GLOBAL::rmdir = sub { act() if in_folder(); CORE::rmdir($_[0]) };\n"
               "  *CORE::GLOBAL::chdir = sub { act() if !ref($_[0]) && ($_[0] =~ m{^/} || in_folder()); "
               "CORE::chdir($_[0]) };\n"
               "  *CORE::GLOBAL::system = sub { act(); CORE::system(@_) }; }\n1;\n");
    tools.add_script(tool::perl, "exec /usr/bin/perl -I " + sh_quote((tools.dir() / "perl-lib").string()) +
                                     " -MSwapAt \"$@\"\n");
  }

  static std::string quoted(const fs::path& path) { return sh_quote(path.string()); }

  // The administrator's step `n` replacing `current` with `bundle`, as Loam writes it once it
  // verified a bundle of `identity`.
  static CommitStep step(std::uint64_t n, const fs::path& bundle, const fs::path& current, const std::string& identity) {
    return {n, CommitStep::Replace{.new_bundle = bundle, .current = current, .aside = old_copy_path(current, 1),
                                   .admin = true, .identity = identity, .installed_id = file_id(current)}};
  }
  fs::path counter() const { return dir / "actions"; }
  fs::path target() const { return dir / "swap-at"; }
  fs::path swap_file() const { return dir / "swap.pl"; }
  fs::path back_file() const { return dir / "back.pl"; }

  // Tool 1.0 in its place, root's, with a set-id helper, signed by its developer; Tool 2.0 staged
  // by the user, signed by the same developer; the application folder the user's group's.
  void arrange() {
    fs::remove_all(apps);
    fs::remove_all(staged);
    make_full_bundle(place, "com.example.tool", "1.0");
    write_file(place / "Contents/MacOS/helper", "old helper");
    testing::sign_bundle(place, {.team = "TEAM1"});
    fs::permissions(place / "Contents/MacOS/helper", static_cast<fs::perms>(04755));
    make_full_bundle(fresh, "com.example.tool", "2.0");
    write_file(fresh / "Contents/MacOS/helper", "new helper");
    testing::sign_bundle(fresh, {.team = "TEAM1"});
    own_tree(staged, testing::ordinary_uid(), testing::ordinary_gid());
    ASSERT_EQ(::chown(apps.c_str(), 0, testing::ordinary_gid()), 0);
    fs::permissions(apps, static_cast<fs::perms>(0775));
  }

  // A bundle of the user's at `path`, its helper the user's program, set-id, signed by `team`.
  void users_bundle(const fs::path& path, const std::string& version, const std::string& team) {
    make_full_bundle(path, "com.example.tool", version);
    write_file(path / "Contents/MacOS/helper", std::string(kUsersHelper));
    testing::sign_bundle(path, {.team = team});
    own_tree(path, testing::ordinary_uid(), testing::ordinary_gid());
    fs::permissions(path / "Contents/MacOS/helper", static_cast<fs::perms>(04755));
  }

  // Runs `script` as root with the swap at action `at` (none for 0); the actions it took.
  int run_swapped(const std::string& script, int at, const Swap& swap, util::ProcessOutput& out) {
    write_file(counter(), "0");
    write_file(target(), std::to_string(at));
    write_file(swap_file(), swap.swap);
    write_file(back_file(), swap.back);
    const fs::path file = dir / "commit-admin.sh";
    EXPECT_TRUE(write_script(file, script));
    auto ran = util::run_process("/usr/bin/timeout", {"120", "/bin/sh", file.string()});
    EXPECT_TRUE(ran.has_value()) << ran.error();
    if (ran) out = *ran;
    return std::stoi(read_file(counter()));
  }

  // For each action of the script `make_script` writes once `arrange_more` set the world up, the
  // swap at that action; then `check` with the script's output and what the files were before.
  void expect_every_swap(const std::function<void()>& arrange_more, const std::function<std::string()>& make_script,
                         const Swap& swap, const std::function<void(const util::ProcessOutput&)>& check) {
    util::ProcessOutput out;
    arrange();
    arrange_more();
    const int actions = run_swapped(make_script(), 0, swap, out);
    ASSERT_GT(actions, 4) << out.err;
    for (int at = 1; at <= actions; ++at) {
      SCOPED_TRACE("swapped at action " + std::to_string(at) + " of " + std::to_string(actions));
      arrange();
      arrange_more();
      const auto before = files_under(dir.path());
      run_swapped(make_script(), at, swap, out);
      const auto after = files_under(dir.path());
      // No file of root's holds the user's program with a set-id bit, unless it already did.
      for (const auto& [id, file] : after) {
        if (file.uid == 0 && (file.mode & 06000) != 0 && file.content == kUsersHelper && !before.contains(id)) {
          ADD_FAILURE() << file.path << " is root's set-id copy of the user's program\n" << out.err;
        }
      }
      check(out);
      if (HasFailure()) return;
    }
  }

  // The step ends in one of `allowed` results, with the place holding the bundle Loam verified
  // exactly when it went in, else the old copy whole in the place or beside it.
  void expect_verified_or_old(const util::ProcessOutput& out, const std::map<std::string, std::string>& old_files,
                              const std::map<std::string, std::string>& verified) {
    const auto results = read_script_results(out.out);
    ASSERT_EQ(results.size(), 1u) << out.out << out.err;
    const auto now = file_tree(place);
    if (!results[0].message) {
      EXPECT_EQ(now, verified) << out.err;
      return;
    }
    EXPECT_NE(now, verified) << "went in but reported " << *results[0].message;
    EXPECT_TRUE(now == old_files || file_tree(old_copy_path(place, 1)) == old_files)
        << *results[0].message << "\n" << out.err;
  }
};

// The temporary folder, between any two of root's actions, renamed away and another folder of
// root's alone put in its name: one an earlier step left holding the user's program. In a script
// of two steps, the first of which copies the user's program (so it fails its check), each step
// keeps to the folder it made: the user's program never goes in. (Put in the name before a step
// makes its folder, it is that earlier step's leftover, and the step removes it.)
TEST_F(AdminSwap, TheTemporaryFolderSwappedForAnotherOfRootsFolders) {
  const fs::path left = apps / ".left";
  const fs::path second = apps / "Second.app";
  const fs::path second_staged = dir / "staged2/Second.app";
  std::map<std::string, std::string> old_files, verified, second_old;
  expect_every_swap(
      [&] {
        old_files = file_tree(place);
        verified = file_tree(fresh);
        fs::remove_all(second_staged.parent_path());
        second_old = file_tree(make_full_bundle(second, "com.example.second", "1.0"));
        // The second application's staged bundle changed after Loam checked it.
        make_full_bundle(second_staged, "com.example.second", "2.0");
        testing::sign_bundle(second_staged, {});
        // What an earlier step left: root's alone, holding the user's program.
        users_bundle(left / "new.app", "2.0", "TEAM1");
        own_tree(left, 0, 0);
        fs::permissions(left, static_cast<fs::perms>(0700));
        fs::permissions(left / "new.app/Contents/MacOS/helper", static_cast<fs::perms>(04755));
      },
      [&] {
        const auto wrong = step(0, second_staged, second, code_identity(second_staged));
        users_bundle(second_staged, "2.0", "TEAM2");
        own_tree(second_staged.parent_path(), testing::ordinary_uid(), testing::ordinary_gid());
        return commit_script({wrong, step(1, fresh, place, code_identity(fresh))});
      },
      {.swap = "rename($temp, '" + (apps / ".away").string() + "'); rename('" + left.string() + "', $temp);"},
      [&](const util::ProcessOutput& out) {
        const auto results = read_script_results(out.out);
        ASSERT_EQ(results.size(), 2u) << out.out << out.err;
        EXPECT_EQ(results[0], (ScriptResult{0, std::string(kCopyFailed)})) << out.err;
        EXPECT_EQ(file_tree(second), second_old);
        const auto now = file_tree(place);
        EXPECT_TRUE(now == (results[1].message ? old_files : verified)) << out.err;
      });
}

// The place, between any two of root's actions, renamed away and a bundle of the user's signed by
// the user's own developer team put in its name, then put back at the next action; Loam was made
// to verify the user's bundle as the update (the place swapped the same way while it checked). Root
// reads the developer the copy must carry from the installed copy it holds, so the user's program
// never becomes root's.
TEST_F(AdminSwap, ThePlaceSwappedForAnotherDevelopersBundleAndBack) {
  const fs::path evil = apps / "Evil.app";
  const fs::path real = apps / ".real";
  std::map<std::string, std::string> old_files, evil_files;
  expect_every_swap(
      [&] {
        old_files = file_tree(place);
        fs::remove_all(fresh);
        users_bundle(fresh, "2.0", "EVILTEAM");
        users_bundle(evil, "1.0", "EVILTEAM");
        evil_files = file_tree(evil);
      },
      [&] { return commit_script({step(0, fresh, place, code_identity(fresh))}); },
      {.swap = "rename($place, '" + real.string() + "'); rename('" + evil.string() + "', $place);",
       .back = "rename($place, '" + evil.string() + "'); rename('" + real.string() + "', $place);"},
      [&](const util::ProcessOutput& out) {
        const auto results = read_script_results(out.out);
        ASSERT_EQ(results.size(), 1u) << out.out << out.err;
        // Whatever went in is the user's alone: the place is root's copy, or the user's bundle
        // with the user as its owner.
        for (const auto& [id, file] : files_under(apps)) {
          if (file.content == kUsersHelper) {
            EXPECT_NE(file.uid, 0u) << file.path << "\n" << out.err;
          }
        }
        const auto now = file_tree(place);
        const bool old_whole = now == old_files || file_tree(old_copy_path(place, 1)) == old_files ||
                               file_tree(real) == old_files;
        EXPECT_TRUE(old_whole) << out.err;
      });
}

// Another application of root's (of the same developer, with a set-id helper of its own), between
// any two of root's actions, renamed by the user into the place, the application renamed away:
// root never takes it for the installed copy, so none of it is removed or lends its bits.
TEST_F(AdminSwap, AnotherApplicationOfRootsSwappedIntoThePlace) {
  const fs::path other = apps / "Other.app";
  FilesById other_files;
  expect_every_swap(
      [&] {
        make_full_bundle(other, "com.example.other", "1.0");
        write_file(other / "Contents/MacOS/helper", "other helper");
        testing::sign_bundle(other, {.team = "TEAM1"});
        fs::permissions(other / "Contents/MacOS/helper", static_cast<fs::perms>(04755));
        other_files = files_under(other);
      },
      [&] { return commit_script({step(0, fresh, place, code_identity(fresh))}); },
      {.swap = "rename($place, '" + (apps / ".real").string() + "'); rename('" + other.string() + "', $place);"},
      [&](const util::ProcessOutput& out) {
        EXPECT_EQ(files_lost(other_files, dir.path()), std::vector<fs::path>{}) << out.err;
      });
}

// The staged bundle, between any two of root's actions, renamed away and a bundle of the same
// developer's but another version put in its name, or its contents swapped for that version's
// (the staged folder itself the same): only the version Loam verified goes in.
TEST_F(AdminSwap, TheStagedBundleSwappedForAnotherVersion) {
  const fs::path older = staged / "Older.app";
  const Swap swaps[] = {
      {.swap = "rename('" + fresh.string() + "', '" + (staged / "Verified.app").string() + "'); rename('" +
               older.string() + "', '" + fresh.string() + "');"},
      {.swap = "rename('" + (fresh / "Contents").string() + "', '" + (staged / "Verified").string() + "'); rename('" +
               (older / "Contents").string() + "', '" + (fresh / "Contents").string() + "');"},
  };
  for (const auto& swap : swaps) {
    std::map<std::string, std::string> old_files, verified;
    std::string identity;
    expect_every_swap(
        [&] {
          old_files = file_tree(place);
          verified = file_tree(fresh);
          identity = code_identity(fresh);
          make_full_bundle(older, "com.example.tool", "1.5");
          write_file(older / "Contents/MacOS/helper", "helper of 1.5");
          testing::sign_bundle(older, {.team = "TEAM1"});
          own_tree(staged, testing::ordinary_uid(), testing::ordinary_gid());
        },
        [&] { return commit_script({step(0, fresh, place, identity)}); }, swap,
        [&](const util::ProcessOutput& out) { expect_verified_or_old(out, old_files, verified); });
    if (HasFailure()) return;
  }
}

// Another folder of root's, between any two of root's actions as it removes what a cut left beside
// a whole place, put by the user in the name of the sibling Loam read as the application's copy left
// aside (that copy renamed away): another application's, or the administrator's own second copy of
// this one. Root removes none of it: only the very folder Loam read and root's record names.
TEST_F(AdminSwap, AnotherFolderSwappedForASiblingRootRemoves) {
  const fs::path other = apps / "Other.app";
  const fs::path aside = old_copy_path(place, 1);
  for (const char* other_id : {"com.example.other", "com.example.tool"}) {
    SCOPED_TRACE(other_id);
    FilesById other_files;
    expect_every_swap(
        [&] {
          make_full_bundle(aside, "com.example.tool", "0.9");
          testing::write_roots_record(place, {aside});
          make_full_bundle(other, other_id, "1.0");
          fs::permissions(other, static_cast<fs::perms>(0700));
          other_files = files_under(other);
        },
        [&] {
          return file_program_definition() +
                 admin_settle_lines({place, std::nullopt, "-", {}, "-", {{aside, file_id(aside)}}});
        },
        {.swap = "rename('" + aside.string() + "', '" + (apps / ".away").string() + "'); rename('" + other.string() +
                 "', '" + aside.string() + "');"},
        [&](const util::ProcessOutput& out) {
          EXPECT_EQ(files_lost(other_files, dir.path()), std::vector<fs::path>{}) << out.err;
        });
    if (HasFailure()) return;
  }
}

// Another application's folder of root's, between any two of root's actions, renamed by the user
// to one of the place's sibling names: root removes and installs none of it.
struct SiblingName {
  const char* label;
  fs::path (*of)(const fs::path& place);
  friend void PrintTo(const SiblingName& name, std::ostream* out) { *out << name.label; }
};

class AdminSwapSibling : public AdminSwap, public ::testing::WithParamInterface<SiblingName> {};

TEST_P(AdminSwapSibling, AnotherApplicationsFolderAtASiblingName) {
  const fs::path other = apps / "Other.app";
  const fs::path sibling = GetParam().of(place);
  std::map<std::string, std::string> old_files, verified;
  FilesById other_files;
  expect_every_swap(
      [&] {
        old_files = file_tree(place);
        verified = file_tree(fresh);
        make_full_bundle(other, "com.example.other", "1.0");
        fs::permissions(other, static_cast<fs::perms>(0700));
        other_files = files_under(other);
      },
      [&] { return commit_script({step(0, fresh, place, code_identity(fresh))}); },
      {.swap = "rename('" + other.string() + "', '" + sibling.string() + "');"},
      [&](const util::ProcessOutput& out) {
        expect_verified_or_old(out, old_files, verified);
        EXPECT_EQ(files_lost(other_files, dir.path()), std::vector<fs::path>{}) << out.err;
      });
}

fs::path aside_name(const fs::path& place) { return old_copy_path(place, 1); }

INSTANTIATE_TEST_SUITE_P(EachName, AdminSwapSibling,
                         ::testing::Values(SiblingName{"Aside", &aside_name}, SiblingName{"NewCopy", &new_copy_path},
                                           SiblingName{"TempCopy", &temp_copy_path}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace loam_core::update
