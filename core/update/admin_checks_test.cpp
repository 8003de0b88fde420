// Each check the administrator's step makes of a name, an owner or a folder it holds, shown by
// what root leaves on disk and what it installs when the check is what stops it. The application
// folder is open to the user's group, as an administrator's /Applications is; the administrator's
// script runs as this test's super-user, and what the user does runs in a child with the user's
// rights.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/testing/child_process.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/perl_hooks.hpp"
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
using testing::make_full_bundle;
using testing::own_tree;
using testing::read_file;
using testing::sh_quote;
using testing::write_file;

constexpr std::string_view kUsersHelper = "the user's helper";
constexpr std::string_view kNotAside = "The old version could not be moved aside";
constexpr uid_t kAnotherOwner = 4545;

struct stat status_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

class AdminChecks : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path apps = dir / "Applications";
  fs::path place = apps / "Tool.app";
  fs::path staged = dir / "staged";
  fs::path fresh = staged / "Tool.app";
  testing::FakeTools tools;
  std::map<std::string, std::string> old_files;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user, to be the administrator and another user";
    for (const auto& open : {dir.path(), tools.dir()}) fs::permissions(open, static_cast<fs::perms>(0755));
    testing::add_ditto(tools);
    testing::add_codesign(tools);
    arrange();
  }

  // Tool 1.0 in its place, root's, with a set-id helper, signed by its developer; Tool 2.0
  // staged by the user, signed by the same developer; the application folder the user's group's.
  void arrange() {
    for (const auto& gone : {apps, staged}) fs::remove_all(gone);
    make_full_bundle(place, "com.example.tool", "1.0");
    write_file(place / "Contents/MacOS/helper", "old helper");
    testing::sign_bundle(place, {.team = "TEAM1"});
    fs::permissions(place / "Contents/MacOS/helper", static_cast<fs::perms>(04755));
    old_files = file_tree(place);
    make_full_bundle(fresh, "com.example.tool", "2.0");
    write_file(fresh / "Contents/MacOS/helper", "new helper");
    testing::sign_bundle(fresh, {.team = "TEAM1"});
    ASSERT_TRUE(own_tree(staged, testing::ordinary_uid(), testing::ordinary_gid()));
    ASSERT_EQ(::chown(apps.c_str(), 0, testing::ordinary_gid()), 0);
    fs::permissions(apps, static_cast<fs::perms>(0775));
  }

  // Runs `script` as root, bounded.
  util::ProcessOutput run_as_root(const std::string& script) {
    const fs::path file = dir / "admin.sh";
    EXPECT_TRUE(write_script(file, script));
    auto ran = util::run_process("/usr/bin/timeout", {"120", "/bin/sh", file.string()});
    EXPECT_TRUE(ran.has_value()) << ran.error();
    return ran ? *ran : util::ProcessOutput{};
  }

  // The administrator's step that replaces the place with the staged bundle, as Loam writes it
  // once it verified a bundle of `identity` and backed up the installed copy, run as root.
  util::ProcessOutput run_replace(const std::string& identity) {
    return run_as_root(commit_script({{0, CommitStep::Replace{.new_bundle = fresh, .current = place,
                                                              .aside = old_copy_path(place, 1), .admin = true,
                                                              .identity = identity, .installed_id = file_id(place)}}}));
  }
  util::ProcessOutput run_replace() { return run_replace(code_identity(fresh)); }

  // The step said `message` and the old version stands in its place as it was.
  void expect_failed(const util::ProcessOutput& ran, std::string_view message) {
    EXPECT_EQ(read_script_results(ran.out), (std::vector<ScriptResult>{{0, std::string(message)}})) << ran.err;
    EXPECT_EQ(file_tree(place), old_files);
  }
};

// A folder standing at one of the names root's step makes for itself before it starts: an empty
// one at the aside name (a rename would replace it), or, at the temporary folder's name, one
// holding a copy of the step's own name that is not root's alone (the user's, or root's but open
// to others). Root takes none of them for its own: the folder stays, all it holds kept, and the
// step fails with the old version in its place.
TEST_F(AdminChecks, AFolderAtANameOfTheStepsOwnIsNeverTakenForItsOwn) {
  const struct {
    const char* name;
    fs::path at;
    uid_t owner;
    mode_t mode;
    bool holds_a_copy;
    std::string_view want;
  } cases[] = {
      {"an empty folder at the aside name", old_copy_path(place, 1), testing::ordinary_uid(), 0755, false, kNotAside},
      {"the user's 0700 folder at the temporary name", temp_copy_path(place), testing::ordinary_uid(), 0700, true,
       kCopyFailed},
      {"root's 0755 folder at the temporary name", temp_copy_path(place), 0, 0755, true, kCopyFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arrange();
    fs::create_directory(c.at);
    if (c.holds_a_copy) make_full_bundle(c.at / "new.app", "com.example.tool", "2.0");
    ASSERT_TRUE(own_tree(c.at, c.owner, c.owner == 0 ? 0 : testing::ordinary_gid()));
    fs::permissions(c.at, static_cast<fs::perms>(c.mode));
    const auto planted = status_of(c.at);
    const auto held = files_under(c.at);

    const auto ran = run_replace();
    expect_failed(ran, c.want);
    EXPECT_TRUE(same_entry(status_of(c.at), planted)) << "the folder planted is gone\n" << ran.err;
    EXPECT_EQ(files_lost(held, c.at), std::vector<fs::path>{}) << ran.err;
  }
}

// An entry of the installed copy that is another owner's, set-id, in folders of root's alone: it
// lends its bits to nothing. The new copy's file of that name goes in without them, while the
// owner's own set-id helper passes its bit on.
TEST_F(AdminChecks, AnotherOwnersEntryInTheInstalledCopyLendsNoSetIdBit) {
  const fs::path others = place / "Contents/MacOS/other";
  write_file(others, "another's");
  ASSERT_EQ(::lchown(others.c_str(), kAnotherOwner, kAnotherOwner), 0);
  fs::permissions(others, static_cast<fs::perms>(06755));
  write_file(fresh / "Contents/MacOS/other", "new other");
  testing::sign_bundle(fresh, {.team = "TEAM1"});
  ASSERT_TRUE(own_tree(staged, testing::ordinary_uid(), testing::ordinary_gid()));
  // The user's own files, which the user may make set-id.
  for (const auto& setid : {"Contents/MacOS/helper", "Contents/MacOS/other"}) {
    fs::permissions(fresh / setid, static_cast<fs::perms>(06755));
  }

  const auto ran = run_replace();
  ASSERT_EQ(ran.out, "LOAM-OK 0\n") << ran.err;
  EXPECT_EQ(read_file(place / "Contents/MacOS/other"), "new other");
  EXPECT_EQ(status_of(place / "Contents/MacOS/other").st_mode & 07777, 0755u);
  EXPECT_EQ(status_of(place / "Contents/MacOS/helper").st_mode & 07777, 04755u);
}

// Root's temporary folder moved into another folder after the installed copy went aside, before
// the copy goes in: the copy is renamed only into the place's own folder, so nothing of it goes
// in where the temporary folder went, and the old copy goes back.
TEST_F(AdminChecks, ACopyGoesInOnlyIntoThePlacesFolder) {
  const fs::path elsewhere = dir / "Elsewhere";
  fs::create_directory(elsewhere);
  testing::load_into_perl(
      tools, "MoveTemp",
      "my $moved = 0; BEGIN { *CORE::GLOBAL::rename = sub { my $r = CORE::rename($_[0], $_[1]);\n"
      "  if ($r && $_[0] eq 'Tool.app' && !$moved++) { CORE::rename(" + sh_quote(temp_copy_path(place).string()) + ", " +
          sh_quote((elsewhere / temp_copy_path(place).filename()).string()) + ") or die \"moving: $!\"; }\n"
      "  return $r; }; }");

  const auto ran = run_replace();
  expect_failed(ran, kCopyFailed);
  ASSERT_TRUE(fs::exists(elsewhere / temp_copy_path(place).filename())) << "the temporary folder was never moved";
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "Tool.app"))) << "the copy went in elsewhere";
}

// The staged bundle's folder swapped while root copies it, for a copy of the same bundle in
// another folder of the user's (the same code): root installs only a copy of the very folder Loam
// wrote down, so the step fails with the old version in its place.
TEST_F(AdminChecks, AStagedFolderSwappedWhileItIsCopiedIsNeverInstalled) {
  const fs::path twin = staged / "Twin.app";
  fs::copy(fresh, twin, fs::copy_options::recursive);
  ASSERT_TRUE(own_tree(staged, testing::ordinary_uid(), testing::ordinary_gid()));
  const auto identity = code_identity(fresh);
  const fs::path inner = tools.dir() / "inner-ditto";
  fs::copy_file(util::tool_path(tool::ditto), inner, fs::copy_options::overwrite_existing);
  tools.add_script(tool::ditto, "mv " + sh_quote(fresh.string()) + " " + sh_quote((staged / "Checked.app").string()) +
                                    " && mv " + sh_quote(twin.string()) + " " + sh_quote(fresh.string()) + " || exit 1\n" +
                                    "exec " + sh_quote(inner.string()) + " \"$@\"\n");

  const auto ran = run_replace(identity);
  expect_failed(ran, kCopyFailed);
  EXPECT_FALSE(fs::exists(twin)) << "the staged folder was never swapped";
}

// Another owner's copy of the application, put at the aside name and named to root as a sibling
// left there: root's settling leaves it untouched.
TEST_F(AdminChecks, SettlingLeavesANotedSiblingOfAnotherOwner) {
  const fs::path aside = old_copy_path(place, 1);
  make_full_bundle(aside, "com.example.tool", "0.9");
  ASSERT_TRUE(own_tree(aside, kAnotherOwner, kAnotherOwner));
  const auto there = files_under(aside);

  const auto ran = run_as_root(file_program_definition() +
                               admin_settle_lines({place, std::nullopt, "-", {}, "-", {{aside, file_id(aside)}}}));
  EXPECT_EQ(files_lost(there, aside), std::vector<fs::path>{}) << ran.out << ran.err;
  EXPECT_EQ(file_tree(place), old_files);
}

// The administrator's own second copy of the application, renamed by the user into the place
// after a cut left root's copy aside, with a folder of the user's at the new copy's name while
// Loam reads the place (so Loam takes the aside copy to go back and names that second copy to be
// moved out of its way), gone before root acts: root moves out of the place only a folder its
// record says it moved, so that copy stays whole and in its place.
TEST_F(AdminChecks, SettlingMovesNoCopyRootNeverMovedOutOfThePlace) {
  const fs::path aside = old_copy_path(place, 1);
  const fs::path kept = apps / "Tool 1.0.app";
  fs::rename(place, aside);
  testing::write_roots_record(place, {aside});
  make_full_bundle(kept, "com.example.tool", "0.9");
  fs::rename(kept, place);
  const auto kept_files = files_under(place);
  fs::create_directory(new_copy_path(place));
  const fs::path note = write_file(dir / "Tool.app.place", place.string() + '\0' + aside.string() + '\0' + "com.example.tool");
  const auto settle = admin_settle(read_noted(note), {apps});
  ASSERT_TRUE(settle.has_value());
  ASSERT_EQ(settle->source, aside);
  fs::remove(new_copy_path(place));

  const auto ran = run_as_root(file_program_definition() + admin_settle_lines(*settle));
  EXPECT_EQ(files_lost(kept_files, place), std::vector<fs::path>{}) << ran.out << ran.err;
  EXPECT_EQ(file_tree(aside), old_files);
}

// A folder of the replaced copy open to the user's group (as some installers leave them), moved
// by the user into another folder the user may write while root removes the replaced copy from
// inside it: root notices it came up into another folder and removes nothing there, where folders
// of root's of the same names wait, and the new version stays in.
TEST_F(AdminChecks, AFolderMovedWhileRootRemovesTheReplacedCopyTakesNothingElse) {
  const fs::path shared = apps / "Shared";
  for (const auto& nested : {"N1", "N2"}) {
    write_file(place / "Contents/Deep" / nested / "file", "old");
    write_file(shared / nested / "file", "root's, elsewhere");
  }
  const auto elsewhere = files_under(shared);
  for (const auto& open : {place / "Contents/Deep", place / "Contents/Deep/N1", place / "Contents/Deep/N2", shared}) {
    ASSERT_EQ(::chown(open.c_str(), 0, testing::ordinary_gid()), 0);
    fs::permissions(open, static_cast<fs::perms>(0775));
  }
  // As root goes back up out of the first such folder it emptied of the copy set aside.
  testing::load_into_perl(
      tools, "MoveNested",
      "use Cwd (); my $moved = 0; BEGIN { *CORE::GLOBAL::chdir = sub {\n"
      "  if (!ref($_[0]) && $_[0] eq '..' && !$moved) { my $here = Cwd::getcwd() // '';\n"
      "    if ($here =~ m{/\\.Tool\\.app\\.loam-old/Contents/Deep/N[12]$}) { $moved = 1;\n" +
          testing::perl_as_user("rename($here, " + sh_quote((shared / "Moved").string()) + ") or die;") +
          "  } }\n"
          "  CORE::chdir($_[0]) }; }");

  const auto ran = run_replace();
  ASSERT_TRUE(fs::exists(shared / "Moved")) << "the folder was never moved\n" << ran.err;
  EXPECT_EQ(files_lost(elsewhere, shared), std::vector<fs::path>{}) << ran.err;
  EXPECT_EQ(file_tree(place), file_tree(fresh)) << ran.out << ran.err;
}

// The staged bundle renamed away and back while Loam reads its identity, so `codesign` cannot read
// it: it has none, and root installs nothing, though the installed copy names no developer and the
// user then puts a program of the user's in the bundle under the Info.plist Loam checked.
TEST_F(AdminChecks, AStagedBundleUnreadableWhileLoamReadsItsIdentityIsNeverInstalled) {
  fs::remove(place / "Contents/_CodeSignature/CodeResources");
  old_files = file_tree(place);
  const fs::path away = staged / "Away.app";
  const fs::path inner = tools.dir() / "inner-codesign";
  fs::copy_file(util::tool_path(tool::codesign), inner, fs::copy_options::overwrite_existing);
  tools.add_script(tool::codesign, "mv " + sh_quote(fresh.string()) + " " + sh_quote(away.string()) + "\n" +
                                       sh_quote(inner.string()) + " \"$@\"\nstatus=$?\nmv " + sh_quote(away.string()) +
                                       " " + sh_quote(fresh.string()) + "\nexit $status\n");
  const auto identity = code_identity(fresh);
  testing::add_codesign(tools);
  write_file(fresh / "Contents/MacOS/helper", std::string(kUsersHelper));
  ASSERT_TRUE(own_tree(staged, testing::ordinary_uid(), testing::ordinary_gid()));
  fs::permissions(fresh / "Contents/MacOS/helper", static_cast<fs::perms>(04755));

  const auto ran = run_replace(identity);
  expect_failed(ran, kCopyFailed);
  for (const auto& [id, file] : files_under(apps)) EXPECT_NE(file.content, kUsersHelper) << file.path;
}

// A folder of the replaced copy open to the user's group, moved by the user into another folder
// as root goes back up out of it while it removes the copy: root's removal stops there,
// but the bits of the owner's set-id helper went first, as root listed the copy without entering
// such a folder, so a second name the user gave that helper keeps no set-id bit.
TEST_F(AdminChecks, ARemovalStoppedByAMovedFolderLeavesNoSetIdBit) {
  const fs::path open = place / "Contents/Open";
  write_file(open / "Inner/file", "old");
  for (const auto& folder : {open, open / "Inner"}) {
    ASSERT_EQ(::chown(folder.c_str(), 0, testing::ordinary_gid()), 0);
    fs::permissions(folder, static_cast<fs::perms>(0775));
  }
  const fs::path link = dir / "link";
  fs::create_hard_link(place / "Contents/MacOS/helper", link);
  const fs::path away = apps / "Away";
  testing::load_into_perl(
      tools, "MoveOpen",
      "use Cwd (); BEGIN { *CORE::GLOBAL::chdir = sub {\n"
      "  if (!ref($_[0]) && $_[0] eq '..' && (Cwd::getcwd() // '') =~ m{/\\.Tool\\.app\\.loam-old/Contents/Open/Inner$}) {\n" +
          testing::perl_as_user("rename(Cwd::getcwd(), " + sh_quote(away.string()) + ") or die;") +
          "  }\n  CORE::chdir($_[0]) }; }");

  const auto ran = run_replace();
  ASSERT_TRUE(fs::exists(away)) << "the folder was never moved\n" << ran.err;
  EXPECT_EQ(file_tree(place), file_tree(fresh)) << ran.out << ran.err;
  EXPECT_EQ(read_file(link), "old helper");
  EXPECT_EQ(status_of(link).st_mode & 07777, 0755u);
}

// Another of root's set-id programs linked at the old helper's name at the last instant, as root
// opens the helper to take its bits, or as it takes them through the handle it opened: that program
// keeps its bits, as root takes them only from the very file it listed, through its handle.
TEST_F(AdminChecks, ASetIdProgramSwappedInAsRootTakesTheBitsKeepsThem) {
  const fs::path program = write_file(dir / "system/program", "root's program");
  fs::permissions(program, static_cast<fs::perms>(04755));
  for (const char* call : {"sysopen", "chmod"}) {
    SCOPED_TRACE(std::string("as root calls ") + call);
    arrange();
    // The swap itself, as root alone could make it in the old copy's folders.
    const std::string swap = "if (!$swapped && (Cwd::getcwd() // '') =~ m{/\\.Tool\\.app\\.loam-old/Contents/MacOS$} && "
                             "-e 'helper') { $swapped = 1; CORE::rename('helper', 'helper.away') or die; CORE::link(" +
                             sh_quote(program.string()) + ", 'helper') or die; open(my $m, '>', " +
                             sh_quote((dir / "swapped").string()) + "); }\n";
    testing::load_into_perl(
        tools, "SwapHelper",
        std::string("use Cwd (); my $swapped = 0; BEGIN {\n") +
            (std::string(call) == "sysopen"
                 ? "*CORE::GLOBAL::sysopen = sub (*$$;$) { " + swap +
                       "  return @_ > 3 ? CORE::sysopen($_[0], $_[1], $_[2], $_[3]) : CORE::sysopen($_[0], $_[1], $_[2]) };"
                 : "*CORE::GLOBAL::chmod = sub { " + swap + " CORE::chmod(@_) };") +
            " }");

    fs::remove(dir / "swapped");
    const auto ran = run_replace();
    ASSERT_TRUE(fs::exists(dir / "swapped")) << "the helper was never swapped\n" << ran.err;
    EXPECT_EQ(ran.out, "LOAM-OK 0\n") << ran.err;
    EXPECT_EQ(status_of(program).st_mode & 07777, 04755u) << ran.err;
    EXPECT_EQ(read_file(program), "root's program");
  }
}

// Another volume mounted inside the old copy, a set-id program of root's on it: root's removal of
// the old copy neither enters it nor takes that program's bits, and what stays of the old copy
// still reads as the application, for recovery to name it.
TEST_F(AdminChecks, RemovingTheOldCopyStaysOnItsVolume) {
  const fs::path volume = place / "Contents/Resources/Volume";
  fs::create_directories(volume);
  if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
    GTEST_SKIP() << "no other volume can be mounted here";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{volume};
  const fs::path program = write_file(volume / "program", "on another volume");
  fs::permissions(program, static_cast<fs::perms>(04755));
  const auto there = files_under(volume);

  const auto ran = run_replace();
  EXPECT_EQ(ran.out, "LOAM-OK 0\n") << ran.err;
  EXPECT_EQ(file_tree(place), file_tree(fresh));
  const fs::path moved = old_copy_path(place, 1) / "Contents/Resources/Volume";
  unmount.at = moved;
  EXPECT_EQ(files_lost(there, moved), std::vector<fs::path>{}) << ran.err;
  EXPECT_EQ(status_of(moved / "program").st_mode & 07777, 04755u);
  EXPECT_TRUE(fs::exists(old_copy_path(place, 1) / "Contents/Info.plist"));
}

}  // namespace
}  // namespace loam_core::update
