// Root's record of its steps at a place, and the one rule it settles by: a copy goes back into an
// empty place freely, and a copy beside the place goes only where the record shows root's step
// finished. Each case is what a process of the user's, a cut, or a volume mounted again does to
// that record; the user's side runs with an ordinary user's rights, the administrator's script as
// this test's super-user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/testing/admin_world.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/perl_hooks.hpp"
#include "core/testing/roots_record.hpp"
#include "core/update/recovery_notes.hpp"
#include "core/update/scripts.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;
namespace tool = util::tool;
using testing::file_tree;
using testing::files_lost;
using testing::files_under;
using testing::make_full_bundle;
using testing::own;
using testing::sh_quote;
using testing::write_file;

constexpr std::string_view kNotAside = "The old version could not be moved aside";

class AdminRecord : public testing::AdminWorld {
 protected:
  fs::path place = apps / "Tool.app";
  fs::path kept = apps / "Tool 1.0.app";

  // The application folder open to the user's group, as an administrator's /Applications is.
  void open_to_group(const fs::path& folder) {
    own(folder, 0, testing::ordinary_gid());
    fs::permissions(folder, static_cast<fs::perms>(0775));
  }

  // Perl as the tool table runs it, with no module of a test's loaded.
  void plain_perl() { tools.add_script(tool::perl, "exec /usr/bin/perl \"$@\"\n"); }

  // Runs the administrator's step `step` as root.
  util::ProcessOutput run_as_root(const CommitStep::Replace& step) {
    const fs::path script = dir / "commit-admin.sh";
    EXPECT_TRUE(write_script(script, commit_script({{0, step}})));
    const auto ran = util::run_process("/usr/bin/timeout", {"120", "/bin/sh", script.string()});
    EXPECT_TRUE(ran.has_value()) << ran.error();
    return ran ? *ran : util::ProcessOutput{};
  }

  // The next start, the password and the start after it, twice: a second note for one place waits
  // for the next run's password.
  void settle_it_all() {
    for (int run = 0; run < 2; ++run) {
      recover_as_user();
      settle_with_the_password(true);
    }
    recover_as_user();
  }

  std::vector<std::string> beside_the_place() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(place.parent_path())) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
};

// As root makes its temporary folder, a process of the user's renames the installed copy to
// another aside name and puts the administrator's own second copy in the place. Root's rename
// aside fails: the line it wrote for its step is taken back (or, cut before that, names a copy put
// in that never went in), so no settle removes either copy, and no folder of root's stays.
TEST_F(AdminRecord, ACopyTheUserMovedAsideIsNeverRemovedForRootsStep) {
  for (const bool cut_before_the_drop : {false, true}) {
    SCOPED_TRACE(cut_before_the_drop ? "root cut before it took its line back" : "root took its line back");
    fs::remove_all(apps);
    fs::remove_all(home);
    fs::create_directories(dirs.staging);
    const auto step = noted_admin_step(place, make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0"));
    make_full_bundle(kept, "com.example.tool", "1.0");
    open_to_group(apps);
    const auto genuine = files_under(place);
    const auto second = files_under(kept);
    const fs::path moved = old_copy_path(place, 9);
    testing::load_into_perl(
        tools, "SwapOnTemp",
        "my $swapped = 0; BEGIN { *CORE::GLOBAL::mkdir = sub { my $r = CORE::mkdir($_[0], $_[1]);\n"
        "  if ($r && $_[0] =~ /loam-tmp$/ && !$swapped++) {\n" +
            testing::perl_as_user("rename(" + sh_quote(place.string()) + ", " + sh_quote(moved.string()) +
                                  ") or die; rename(" + sh_quote(kept.string()) + ", " + sh_quote(place.string()) +
                                  ") or die;") +
            "  } $r };\n" +
            (cut_before_the_drop
                 ? "  *CORE::GLOBAL::unlink = sub { if ($_[0] eq 'moved') { kill('KILL', $$); sleep 10 } CORE::unlink(@_) };\n"
                 : "") +
            "}");
    const auto ran = run_as_root(step);
    ASSERT_TRUE(fs::exists(moved)) << "the copy was never moved\n" << ran.err;
    if (!cut_before_the_drop) {
      EXPECT_EQ(read_script_results(ran.out), (std::vector<ScriptResult>{{0, std::string(kNotAside)}})) << ran.err;
      EXPECT_FALSE(fs::exists(temp_copy_path(place))) << "a line whose rename failed was kept";
    }
    plain_perl();
    settle_it_all();
    EXPECT_EQ(files_lost(genuine, apps), std::vector<fs::path>{});
    EXPECT_EQ(files_lost(second, place), std::vector<fs::path>{});
  }
}

// A cut of root's step after its first rename, or after both, on a volume that gets another device
// number when it is mounted again (while the step runs, root's program and what Loam read for it
// see every device number shifted): the copy aside goes back and the next run updates it, or the
// old copy aside goes, as without the new number.
TEST_F(AdminRecord, AVolumeMountedAgainUnderAnotherNumberIsSettledAsAnyOther) {
  const auto old_files = file_tree(make_full_bundle(dir / "old/Tool.app", "com.example.tool", "1.0"));
  const auto new_files = file_tree(make_full_bundle(dir / "new/Tool.app", "com.example.tool", "2.0"));
  const struct {
    const char* name;
    const char* renamed;  // root's step is cut once it renamed this
    bool put_back;
  } cases[] = {{"cut after the rename aside", "Tool.app", true}, {"cut after the copy went in", "new.app", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps);
    fs::remove_all(home);
    fs::create_directories(dirs.staging);
    const fs::path fresh = dir / "staged/Tool.app";
    fs::remove_all(fresh);
    fs::create_directories(fresh);
    fs::copy(dir / "new/Tool.app", fresh, fs::copy_options::recursive);
    const auto step = noted_admin_step(place, fresh);
    testing::load_into_perl(
        tools, "AnotherDevice",
        std::string("BEGIN { s/^(\\d+)(:\\d+)/($1 + 1000) . $2/e for @ARGV;\n"
                    "  *CORE::GLOBAL::stat = sub { my @s = CORE::stat($_[0]); $s[0] += 1000 if @s; @s };\n"
                    "  *CORE::GLOBAL::lstat = sub { my @s = CORE::lstat($_[0]); $s[0] += 1000 if @s; @s };\n"
                    "  *CORE::GLOBAL::rename = sub { my $r = CORE::rename($_[0], $_[1]);\n"
                    "    if ($r && $_[0] eq '") + c.renamed + "') { kill('KILL', $$); sleep 10 } $r }; }");
    const auto cut = run_as_root(step);
    ASSERT_EQ(read_script_results(cut.out), (std::vector<ScriptResult>{{0, std::string(kNotPutBackByAdmin)}})) << cut.err;

    plain_perl();
    settle_it_all();
    EXPECT_EQ(file_tree(place), c.put_back ? old_files : new_files);
    EXPECT_EQ(beside_the_place(), std::vector<std::string>{"Tool.app"});
    if (c.put_back) {
      EXPECT_EQ(run_as_root(admin_step(place, fresh)).out, "LOAM-OK 0\n");
      EXPECT_EQ(file_tree(place), new_files);
    }
  }
}

// A volume of its own, an image attached to a loop device and mounted at `at`; what a test attached
// or mounted goes with it.
struct LoopVolume {
  fs::path image;
  fs::path at;
  std::vector<std::string> devices;  // read from `more` too, where a script of the test attached one
  fs::path more;

  static std::string run(const std::string& program, const std::vector<std::string>& arguments) {
    const auto ran = util::run_process(program, arguments);
    if (!ran || !ran->status.success()) return {};
    std::string out = ran->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.empty() ? "done" : out;
  }
  // Attaches the image to a free loop device and mounts it; false where this system cannot.
  bool mount() {
    const std::string device = run("/usr/sbin/losetup", {"-f", "--show", image.string()});
    if (device.empty()) return false;
    devices.push_back(device);
    return !run("/usr/bin/mount", {device, at.string()}).empty();
  }
  ~LoopVolume() {
    (void)run("/usr/bin/umount", {at.string()});
    if (fs::exists(more)) devices.push_back(testing::read_file(more));
    for (auto device : devices) {
      while (!device.empty() && device.back() == '\n') device.pop_back();
      (void)run("/usr/sbin/losetup", {"-d", device});
    }
  }
};

// A cut of root's step after its first rename, the application folder a volume of its own that is
// mounted again under another device number while the password is asked for: root finds none of
// the folders Loam named to it and moves nothing. That is no try of what stands there: the next run
// asks again, and the copy aside goes back.
TEST_F(AdminRecord, AVolumeMountedAgainWhileThePasswordIsAskedIsAskedForAgain) {
  LoopVolume volume{.image = dir / "volume.img", .at = apps, .devices = {}, .more = dir / "mounted-again"};
  if (LoopVolume::run("/usr/bin/truncate", {"-s", "32M", volume.image.string()}).empty() ||
      LoopVolume::run("/usr/sbin/mkfs.ext4", {"-q", volume.image.string()}).empty() || !volume.mount()) {
    GTEST_SKIP() << "no volume of its own can be mounted here";
  }
  fs::permissions(apps, static_cast<fs::perms>(0755));
  const auto step = noted_admin_step(place, make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0"));
  const auto old_files = file_tree(place);
  testing::load_into_perl(tools, "CutAside",
                          "BEGIN { *CORE::GLOBAL::rename = sub { my $r = CORE::rename($_[0], $_[1]);\n"
                          "  if ($r && $_[0] eq 'Tool.app') { kill('KILL', $$); sleep 10 } $r }; }");
  EXPECT_EQ(read_script_results(run_as_root(step).out), (std::vector<ScriptResult>{{0, std::string(kNotPutBackByAdmin)}}));
  ASSERT_TRUE(fs::exists(step.aside));
  // Root's program, once Loam has named the folders to it, finds the volume mounted again.
  const fs::path once = dir / "once";
  tools.add_script(tool::perl, "if [ ! -e " + sh_quote(once.string()) + " ]; then : > " + sh_quote(once.string()) +
                                   "\n  /usr/bin/umount " + sh_quote(apps.string()) + " && d=$(/usr/sbin/losetup -f --show " +
                                   sh_quote(volume.image.string()) + ") && echo \"$d\" > " + sh_quote(volume.more.string()) +
                                   " && /usr/bin/mount \"$d\" " + sh_quote(apps.string()) + "\nfi\nexec /usr/bin/perl \"$@\"\n");
  recover_as_user();
  EXPECT_FALSE(settle_with_the_password(true).empty());
  ASSERT_TRUE(fs::exists(volume.more)) << "the volume was never mounted again";
  EXPECT_FALSE(fs::exists(place)) << "root moved what Loam named under another number";

  plain_perl();
  settle_it_all();
  EXPECT_EQ(file_tree(place), old_files);
  EXPECT_EQ(beside_the_place(), (std::vector<std::string>{"Tool.app", "lost+found"}));
}

// A cut the previous release's step left, its aside copy beside an empty place in a folder only root
// can change, with no record of root's or one it could not read (the form that release wrote, its
// folders named by device too): the password puts the copy back, and no record is left.
TEST_F(AdminRecord, ACopyAnEarlierReleaseSetAsideGoesBack) {
  for (const bool with_old_record : {false, true}) {
    SCOPED_TRACE(with_old_record ? "with the earlier release's record" : "with no record");
    fs::remove_all(apps);
    fs::remove_all(home);
    fs::create_directories(dirs.staging);
    const auto step = noted_admin_step(place, dir / "unused.app");
    const auto old_files = file_tree(place);
    fs::rename(place, step.aside);
    if (with_old_record) {
      struct stat folder {};
      struct stat aside {};
      ASSERT_EQ(::lstat(apps.c_str(), &folder), 0);
      ASSERT_EQ(::lstat(step.aside.c_str(), &aside), 0);
      const fs::path record = temp_copy_path(place) / "moved";
      write_file(record, "546f6f6c2e617070 " + std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino) + "\n" +
                             std::to_string(aside.st_dev) + ":" + std::to_string(aside.st_ino) + "\n");
      fs::permissions(record, static_cast<fs::perms>(0600));
      fs::permissions(temp_copy_path(place), static_cast<fs::perms>(0700));
    }
    settle_it_all();
    EXPECT_EQ(file_tree(place), old_files);
    EXPECT_EQ(beside_the_place(), std::vector<std::string>{"Tool.app"});
  }
}

// Loam writes the step while Tool 1.1 stands in the place; before the password is typed a process
// of the user's renames 1.1 away and the administrator's own Tool 1.0 to the place's name. Root
// replaces only the copy Loam read and backed up: the step fails with its message, and both copies
// stand as they were.
TEST_F(AdminRecord, OnlyTheCopyLoamReadIsReplaced) {
  make_full_bundle(place, "com.example.tool", "1.1");
  make_full_bundle(kept, "com.example.tool", "1.0");
  open_to_group(apps);
  const auto step = admin_step(place, make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0"));
  const auto current = file_tree(place);
  const auto second = file_tree(kept);
  const fs::path elsewhere = apps / "Elsewhere.app";
  as_user([&] {
    fs::rename(place, elsewhere);
    fs::rename(kept, place);
    return std::string();
  });

  const auto ran = run_as_root(step);
  EXPECT_EQ(read_script_results(ran.out), (std::vector<ScriptResult>{{0, std::string(kNotAside)}})) << ran.err;
  EXPECT_EQ(file_tree(place), second);
  EXPECT_EQ(file_tree(elsewhere), current);
  EXPECT_EQ(beside_the_place(), (std::vector<std::string>{"Elsewhere.app", "Tool.app"}));
}

// Root's record shows its step finished (the copy in the place is the one it put in), but the
// copy at the aside name is another owner's: it stays.
TEST_F(AdminRecord, ASiblingOfAnotherOwnerStaysThoughTheRecordNamesIt) {
  constexpr uid_t kAnotherOwner = 4545;
  const auto step = noted_admin_step(place, dir / "unused.app");
  fs::rename(place, step.aside);
  ASSERT_TRUE(testing::own_tree(step.aside, kAnotherOwner, kAnotherOwner));
  make_full_bundle(place, "com.example.tool", "2.0");
  testing::write_roots_record(place, {step.aside});
  const auto others = files_under(step.aside);

  settle_it_all();
  EXPECT_EQ(files_lost(others, step.aside), std::vector<fs::path>{});
}

// Root's removal of the old copy stopped by a process of the user's (a folder of it open to the
// user's group moved away as root goes up out of it), the copy's own folder open to the group too
// and a folder in it closed: what is left stays root's to remove, and with the password it goes.
TEST_F(AdminRecord, ARemovalTheUserStoppedIsFinishedWithThePassword) {
  const fs::path away = apps / "Away";
  const auto step = noted_admin_step(place, make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0"));
  for (const auto& open : {place, place / "Contents", place / "Contents/Resources"}) open_to_group(open);
  open_to_group(apps);
  testing::load_into_perl(
      tools, "MoveResources",
      "use Cwd (); BEGIN { *CORE::GLOBAL::chdir = sub {\n"
      "  if (!ref($_[0]) && $_[0] eq '..' && (Cwd::getcwd() // '') =~ m{loam-old/Contents/Resources$}) {\n" +
          testing::perl_as_user("rename(Cwd::getcwd(), " + sh_quote(away.string()) + ");") +
          "  } CORE::chdir($_[0]) }; }");
  EXPECT_EQ(run_as_root(step).out, "LOAM-OK 0\n");
  plain_perl();
  ASSERT_TRUE(fs::exists(away)) << "the folder was never moved";
  ASSERT_TRUE(fs::exists(step.aside)) << "the removal was never stopped";
  settle_it_all();
  EXPECT_EQ(beside_the_place(), (std::vector<std::string>{"Away", "Tool.app"}));
  EXPECT_TRUE(notes_in(dirs.recovery).empty());
}

// Root's record knows a folder by its inode alone, which a volume such as this one gives to the
// next folder made once that folder is gone. A process of the user's, the old copy open to its
// group, frees what it can of the copy root moved aside while the record names it: once root's
// removal of it stopped (a folder of it moved away as root went up out of it, or a cut), or once
// its name was moved as root removed it (root emptied it, the name stayed). A second copy of the
// administrator's, made later (taking that inode where it is free) and renamed by the user to the
// aside name, is never removed by root.
TEST_F(AdminRecord, AFolderGivenTheInodeOfOneRootMovedIsNeverRemoved) {
  const fs::path aside = old_copy_path(place, 1);
  const fs::path aside_2 = old_copy_path(place, 2);
  const struct {
    const char* name;
    std::string hook;
  } cases[] = {
      {"root's removal stopped by a folder of it moved away",
       "BEGIN { *CORE::GLOBAL::chdir = sub { if (!ref($_[0]) && $_[0] eq '..' && (Cwd::getcwd() // '') =~ "
       "m{loam-old/Contents/Resources$}) {\n" +
           testing::perl_as_user("rename(Cwd::getcwd(), " + sh_quote((apps / "Away").string()) + ");") +
           "  } CORE::chdir($_[0]) }; }"},
      {"root's removal cut short",
       "BEGIN { *CORE::GLOBAL::unlink = sub { if (($_[0] // '') eq 'Info.plist' && (Cwd::getcwd() // '') =~ "
       "m{loam-old/Contents$}) { kill('KILL', $$); sleep 10 } CORE::unlink(@_) }; }"},
      {"the old copy's name moved as root removes it",
       "BEGIN { *CORE::GLOBAL::rmdir = sub { if (($_[0] // '') eq " + sh_quote(aside.filename().string()) + ") {\n" +
           testing::perl_as_user("rename(" + sh_quote(aside.string()) + ", " + sh_quote(aside_2.string()) + ");") +
           "  } CORE::rmdir($_[0]) }; }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps);
    fs::remove_all(home);
    fs::create_directories(dirs.staging);
    const auto step = noted_admin_step(place, make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0"));
    for (const auto& entry : testing::entries(place)) {
      own(entry, 0, testing::ordinary_gid());
      fs::permissions(entry, static_cast<fs::perms>(fs::is_directory(fs::symlink_status(entry)) ? 0775 : 0664));
    }
    open_to_group(apps);
    testing::load_into_perl(tools, "FreeTheInode", "use Cwd (); " + c.hook);
    run_as_root(step);
    plain_perl();
    // What the user can remove of what stands at the aside names goes, freeing its inode.
    struct stat left {};
    const bool stands = ::lstat(aside.c_str(), &left) == 0 || ::lstat(aside_2.c_str(), &left) == 0;
    ASSERT_TRUE(stands) << "nothing was left aside";
    as_user([&] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(apps)) {
        if (entry.path() != place) fs::remove_all(entry.path(), ec);
      }
      return std::string();
    });
    // The administrator's second copy, made by a process of root's that makes folders until one
    // takes that inode, where it is free.
    const fs::path making = apps / "Installing";
    fs::create_directory(making);
    for (int n = 0; n < 2000 && !fs::exists(kept); ++n) {
      const fs::path folder = making / std::to_string(n);
      struct stat made {};
      fs::create_directory(folder);
      if (::lstat(folder.c_str(), &made) == 0 && made.st_ino == left.st_ino) fs::rename(folder, kept);
    }
    fs::remove_all(making);
    make_full_bundle(kept, "com.example.tool", "1.0");
    const auto second = files_under(kept);
    as_user([&] {
      std::error_code ec;
      fs::rename(kept, fs::exists(fs::symlink_status(aside)) ? aside_2 : aside, ec);
      return std::string();
    });

    settle_it_all();
    EXPECT_EQ(files_lost(second, apps), std::vector<fs::path>{});
  }
}

}  // namespace
}  // namespace loam_core::update
