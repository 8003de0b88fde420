// Where the administrator's rights meet what the user's own processes can write: notes, links
// planted beside a place, the owner of what is installed, a copy cut short by a full disk. The
// user's side runs in a child with an ordinary user's rights; the administrator's script runs as
// this test's super-user, as the password prompt would run it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "core/backups.hpp"
#include "core/testing/admin_world.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/child_process.hpp"
#include "core/testing/eventually.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/roots_record.hpp"
#include "core/testing/scoped_env.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/update/code_identity.hpp"
#include "core/update/file_program.hpp"
#include "core/update/job.hpp"
#include "core/update/recovery.hpp"
#include "core/update/scripts.hpp"
#include "core/util/paths.hpp"
#include "core/util/process.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;
namespace tool = util::tool;
using testing::entries;
using testing::file_tree;
using testing::make_full_bundle;
using testing::own;
using testing::read_file;
using testing::sh_quote;
using testing::write_file;

struct stat status_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// The script said the copy failed, and the old version stands in its place as it was.
void expect_copy_failed(const util::ProcessOutput& ran, const fs::path& place,
                        const std::map<std::string, std::string>& old_files) {
  EXPECT_EQ(read_script_results(ran.out), (std::vector<ScriptResult>{{0, std::string(kCopyFailed)}})) << ran.err;
  EXPECT_EQ(file_tree(place), old_files);
}



// An Info.plist cut short after the bundle id it names: what a copy cut part-way leaves.
constexpr std::string_view kCutPlist =
    "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example.tool</string>";

constexpr const char* kAccessList = "system.posix_acl_access";

// Gives `uid` read, write and search on `path` through an access list; false where the volume
// keeps none.
bool grant_write(const fs::path& path, uid_t uid) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t kAnyone = ~0u;
  const struct {
    std::uint32_t version = 2;
    Entry entries[5];
  } list{.entries = {{0x01, 7, kAnyone}, {0x02, 7, uid}, {0x04, 5, kAnyone}, {0x10, 7, kAnyone}, {0x20, 5, kAnyone}}};
  return ::setxattr(path.c_str(), kAccessList, &list, sizeof list, 0) == 0;
}

bool has_access_list(const fs::path& path) { return ::lgetxattr(path.c_str(), kAccessList, nullptr, 0) >= 0; }

class AdminBoundary : public testing::AdminWorld {};

// Notes any process of the user's could write: a place outside the application folders, an aside
// copy that is not the place's own sibling, an aside that is a link, and two notes for one place.
// Replayed as the super-user, the administrator's script holds no line for the forged ones and
// touches nothing outside the places; their notes stay and hold their applications' backups.
TEST_F(AdminBoundary, ForgedNotesMoveNothing) {
  // Outside any application folder: a file only the super-user may change, and the user's file.
  const fs::path system_file = write_file(dir / "etc/zshrc", "system");
  const fs::path payload = write_file(home / "payload", "the user's");
  own(payload, testing::ordinary_uid(), testing::ordinary_gid());
  // A broken bundle in its place, and a folder of the super-user's named as its aside copy.
  const fs::path broken = apps / "Broken.app";
  write_file(broken / "Contents/Info.plist", "cut");
  const fs::path root_folder = make_full_bundle(dir / "Private/Data.app", "com.example.broken", "9.0");
  // A link beside a place, planted while the folder was open to the user.
  const fs::path linked = apps / "Linked.app";
  write_file(linked / "Contents/Info.plist", "cut");
  const fs::path secret = make_full_bundle(dir / "Private/Secret.app", "com.example.linked", "9.0");
  fs::create_directory_symlink(secret, old_copy_path(linked, 1));
  own(old_copy_path(linked, 1), testing::ordinary_uid(), testing::ordinary_gid());
  // A true put-back, cut between the renames, with a second note for its place.
  const fs::path real = apps / "Real.app";
  make_full_bundle(old_copy_path(real, 1), "com.example.real", "1.0");
  testing::write_roots_record(real, {old_copy_path(real, 1)});
  const auto real_files = file_tree(old_copy_path(real, 1));
  const auto before = file_tree(dir.path());

  const fs::path notes = dirs.recovery;
  const std::string written = as_user([&] {
    std::string out;
    const auto note = [&](const fs::path& aside, const fs::path& place, const std::string& name) {
      if (!note_place(aside, place, notes / (name + ".app.place"))) out += name + " ";
    };
    note(payload, system_file, "outside");
    note(root_folder, broken, "not-a-sibling");
    note(old_copy_path(linked, 1), linked, "link");
    note(old_copy_path(real, 1), real, "real");
    note(old_copy_path(real, 1), real, "real-again");
    return out;
  });
  ASSERT_EQ(written, "");

  const std::string handed_over = settle_with_the_password();
  ASSERT_FALSE(handed_over.empty());
  for (const auto& forged : {system_file, payload, root_folder, secret, broken, linked}) {
    EXPECT_EQ(handed_over.find(forged.filename().string()), std::string::npos) << forged;
  }

  EXPECT_EQ(file_tree(real), real_files);
  auto after = file_tree(dir.path());
  std::erase_if(after, [&](const auto& entry) { return entry.first.starts_with("Applications/Real.app") ||
                                                       entry.first.starts_with("Applications/.Real.app") ||
                                                       entry.first.starts_with("home/"); });
  auto expected = before;
  std::erase_if(expected, [&](const auto& entry) { return entry.first.starts_with("Applications/.Real.app") ||
                                                          entry.first.starts_with("home/"); });
  EXPECT_EQ(after, expected) << "something outside the one true put-back changed";
  EXPECT_TRUE(fs::is_symlink(old_copy_path(linked, 1)));
  EXPECT_EQ(read_file(payload), "the user's");

  // Recovery with the user's rights drops the settled note and the second one for its place; the
  // forged ones wait, holding their applications' backups.
  as_user([&] {
    recover(dirs.staging, dirs.backups, {apps});
    return std::string();
  });
  std::vector<std::string> left;
  for (const auto& note : notes_in(notes)) left.push_back(note.filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"link.app.place", "not-a-sibling.app.place", "outside.app.place"}));
  EXPECT_EQ(held_bundle_ids(dirs.staging), (std::set<std::string>{"com.example.broken", "com.example.linked"}));
}

// A place whose name holds quotes, a command, a backslash and a line feed, cut between the renames:
// the administrator's script puts the aside copy back under that very name and runs nothing the
// name holds.
TEST_F(AdminBoundary, APutBackUnderAnyNameRunsNothingItHolds) {
  const std::string ran_mark = "loam-ran";
  const fs::path place = apps / ("A 'b' \"c\" $(touch " + ran_mark + ") `touch " + ran_mark + "` \\ \n.app");
  const auto old_files = file_tree(make_full_bundle(place, "com.example.a", "1.0"));
  const auto step = replace_in_place(dirs.staging, dir / "unused.app", place, "aside-0", true);
  for (const auto& entry : entries(home)) own(entry, testing::ordinary_uid(), testing::ordinary_gid());
  ASSERT_EQ(as_user([&] { return note_places({{0, step}}) ? std::string() : std::string("not noted"); }), "");
  fs::rename(place, step.aside);  // cut between the renames
  testing::write_roots_record(place, {step.aside});

  const std::string handed_over = settle_with_the_password();
  EXPECT_NE(handed_over.find("loam-old"), std::string::npos) << "no line for the put-back";
  EXPECT_EQ(file_tree(place), old_files);
  EXPECT_FALSE(fs::exists(step.aside));
  for (const auto& folder : {fs::current_path(), home, fs::path("/")}) EXPECT_FALSE(fs::exists(folder / ran_mark));
}

// A place, its folder and the staged bundle's folder whose names hold quotes, a command, a
// backslash and line feeds (one ending a name): the administrator's step replaces that very place
// with that very bundle and runs nothing the names hold.
TEST_F(AdminBoundary, AReplaceUnderAnyNameRunsNothingItHolds) {
  const std::string ran_mark = "loam-ran";
  const std::string odd = "'b' \"c\" $(touch " + ran_mark + ") `touch " + ran_mark + "` \\ \n";
  const fs::path place = apps / ("Odd " + odd) / ("A " + odd + ".app");
  make_full_bundle(place, "com.example.a", "1.0");
  const fs::path fresh = make_full_bundle(dir / ("staged " + odd) / "A.app", "com.example.a", "2.0");
  const auto ran = run_admin_replace(place, fresh);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->out, "LOAM-OK 0\n") << ran->err;
  EXPECT_EQ(file_tree(place), file_tree(fresh));
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(place.parent_path())) beside.push_back(entry.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{place.filename().string()});
  for (const auto& folder : {fs::current_path(), dir.path(), fs::path("/")}) EXPECT_FALSE(fs::exists(folder / ran_mark));
}

// The administrator's script over a bundle of another owner's: the installed copy and every entry
// of it take the replaced copy's owner and group, links too (never what they name), and gain no
// group or other write and no set-id bit the same entry of the replaced copy did not have (a link
// there has none to give). The staged bundle stands on this volume, in a folder reached through a
// link (as caches moved to another volume are) and, where there is one, on another volume.
TEST_F(AdminBoundary, TheInstalledCopyKeepsTheReplacedCopysOwner) {
  std::vector<fs::path> stagings{dir / "staged", dir / "linked/staged"};
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  struct stat shm {}, here {};
  if (::stat("/dev/shm", &shm) == 0 && ::stat(dir.path().c_str(), &here) == 0 && shm.st_dev != here.st_dev) {
    char pattern[] = "/dev/shm/loam-staged-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) stagings.emplace_back(pattern);
  }
  for (const auto& staged : stagings) {
    SCOPED_TRACE(staged);
    const fs::path place = apps / "Tool.app";
    fs::remove_all(place);
    make_full_bundle(place, "com.example.tool", "1.0");
    write_file(place / "Contents/MacOS/helper", "old helper");
    // The replaced copy's link to its set-id helper gives a file in its stead no bit of its own.
    fs::create_symlink("MacOS/helper", place / "Contents/Tool");
    // One developer signed both, so the set-id bit the replaced copy had passes on.
    testing::add_codesign(tools);
    testing::sign_bundle(place, {.team = "TEAM1"});
    for (const auto& entry : entries(place)) own(entry, 4242, 4343);
    fs::permissions(place / "Contents/MacOS/helper", static_cast<fs::perms>(04755));
    // A file outside that a link in the new copy names: neither its owner nor its mode changes.
    const fs::path outside = write_file(dir / "outside", "outside");
    fs::permissions(outside, static_cast<fs::perms>(04666));

    const fs::path fresh = make_full_bundle(staged / "Tool.app", "com.example.tool", "2.0");
    write_file(fresh / "Contents/MacOS/helper", "new helper");
    fs::create_directories(fresh / "Contents/Resources");
    fs::create_directory_symlink("MacOS", fresh / "Contents/Link");
    fs::create_symlink(outside, fresh / "Contents/Outside");
    write_file(fresh / "Contents/Tool", "tool");
    testing::sign_bundle(fresh, {.team = "TEAM1"});
    for (const auto& entry : entries(fresh)) own(entry, testing::ordinary_uid(), testing::ordinary_gid());
    fs::permissions(fresh / "Contents/Tool", static_cast<fs::perms>(06777));
    fs::permissions(fresh / "Contents/MacOS/App", static_cast<fs::perms>(06777));
    fs::permissions(fresh / "Contents/MacOS/helper", static_cast<fs::perms>(04775));
    fs::permissions(fresh / "Contents/Resources", static_cast<fs::perms>(02777));

    const auto ran = run_admin_replace(place, fresh);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(ran->out, "LOAM-OK 0\n") << ran->err;
    EXPECT_EQ(read_file(place / "Contents/MacOS/helper"), "new helper");
    for (const auto& entry : entries(place)) {
      const auto info = status_of(entry);
      EXPECT_EQ(info.st_uid, 4242u) << entry;
      EXPECT_EQ(info.st_gid, 4343u) << entry;
    }
    const struct {
      const char* entry;
      mode_t mode;
    } modes[] = {{"Contents/MacOS/App", 0755},
                 {"Contents/MacOS/helper", 04755},
                 {"Contents/Resources", 0755},
                 {"Contents/Tool", 0755}};
    for (const auto& m : modes) EXPECT_EQ(status_of(place / m.entry).st_mode & 07777, m.mode) << m.entry;
    const auto outside_info = status_of(outside);
    EXPECT_EQ(outside_info.st_uid, 0u);
    EXPECT_EQ(outside_info.st_mode & 07777, 04666u);
    EXPECT_FALSE(fs::exists(temp_copy_path(place)));
    if (staged != stagings.front()) fs::remove_all(staged);
  }
}

// The staged bundle is the user's to change until root has copied it: the copy goes in only when
// it is the bundle Loam verified (the code directory hash Loam read, with a signature that holds)
// and, where the installed copy names a developer, signed by that developer, checked as root where
// only root can enter. A bundle nobody signed is known by its Info.plist, and, since nothing
// vouches for the rest of it, no set-id bit passes to it.
TEST_F(AdminBoundary, AStagedBundleChangedAfterItsCheckIsNeverInstalledAsRoots) {
  const struct {
    const char* name;
    std::optional<testing::Signature> installed, staged;  // no staged signature: left as Loam checked it
    bool changed;       // a process of the user's changes the helper after Loam's check
    const char* want;   // the script's answer
    mode_t helper;      // the installed helper's mode after a copy that went in
  } cases[] = {
      {"as Loam checked it", testing::Signature{.team = "TEAM1"}, std::nullopt, false, nullptr, 04755},
      {"signed again by the developer", testing::Signature{.team = "TEAM1"}, testing::Signature{.team = "TEAM1"}, true,
       "Copying the new version failed; the old one was put back", 0},
      {"its signature broken", testing::Signature{.team = "TEAM1"},
       testing::Signature{.team = "TEAM1", .intact = false}, true,
       "Copying the new version failed; the old one was put back", 0},
      {"signed by another developer", testing::Signature{.team = "TEAM1"}, testing::Signature{.team = "TEAM2"}, true,
       "Copying the new version failed; the old one was put back", 0},
      {"not signed at all", testing::Signature{.team = "TEAM1"}, std::nullopt, true,
       "Copying the new version failed; the old one was put back", 0},
      {"an installed copy that names no developer", std::nullopt, std::nullopt, true, nullptr, 0755},
  };
  testing::add_codesign(tools);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path place = apps / "Tool.app";
    fs::remove_all(place);
    fs::remove_all(dir / "staged");
    make_full_bundle(place, "com.example.tool", "1.0");
    write_file(place / "Contents/MacOS/helper", "old helper");
    if (c.installed) testing::sign_bundle(place, *c.installed);
    fs::permissions(place / "Contents/MacOS/helper", static_cast<fs::perms>(04755));
    const auto old_files = file_tree(place);
    const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
    write_file(fresh / "Contents/MacOS/helper", "new helper");
    if (c.installed) testing::sign_bundle(fresh, {.team = "TEAM1"});
    for (const auto& entry : entries(fresh)) own(entry, testing::ordinary_uid(), testing::ordinary_gid());

    const fs::path script = dir / "commit-admin.sh";
    ASSERT_TRUE(write_script(script, commit_script({{0, admin_step(place, fresh)}})));
    // Loam checked the bundle and wrote the script; then a process of the user's changes it.
    if (c.changed) {
      write_file(fresh / "Contents/MacOS/helper", "the user's helper");
      fs::remove(fresh / "Contents/_CodeSignature/CodeResources");
      if (c.staged) testing::sign_bundle(fresh, *c.staged);
    }
    for (const auto& entry : entries(fresh)) own(entry, testing::ordinary_uid(), testing::ordinary_gid());
    // The set-id helper, which runs as root once it is root's.
    fs::permissions(fresh / "Contents/MacOS/helper", static_cast<fs::perms>(04755));
    const auto ran = util::run_process("/bin/sh", {script.string()});
    ASSERT_TRUE(ran.has_value()) << ran.error();

    if (c.want) {
      EXPECT_EQ(read_script_results(ran->out), (std::vector<ScriptResult>{{0, std::string(c.want)}})) << ran->err;
      EXPECT_EQ(file_tree(place), old_files);
      EXPECT_EQ(status_of(place / "Contents/MacOS/helper").st_mode & 07777, 04755u);
    } else {
      EXPECT_EQ(ran->out, "LOAM-OK 0\n") << ran->err;
      EXPECT_EQ(read_file(place / "Contents/MacOS/helper"), c.changed ? "the user's helper" : "new helper");
      EXPECT_EQ(status_of(place / "Contents/MacOS/helper").st_mode & 07777, c.helper);
    }
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(apps)) beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"Tool.app"});
  }
}

// The replaced copy's entries give their set-id and group or other write bits only as its owner
// set them, in the folder whose owner the installed copy takes: not through a folder put in the
// place's name while the script sets the owner (the application folder is open to the
// administrator's own processes), nor through a link put in a group-writable folder of it while
// the script reads it, nor from another's file left in a group-writable folder of it.
TEST_F(AdminBoundary, TheInstalledCopyGainsNoBitsFromAnotherOwner) {
  const fs::path place = apps / "Tool.app";
  const fs::path planted = dir / "planted";
  const fs::path setid = dir / "Setid";  // a folder of the owner's, holding set-id files
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
  for (const auto& entry : entries(fresh)) own(entry, testing::ordinary_uid(), testing::ordinary_gid());
  fs::permissions(fresh / "Contents/MacOS", static_cast<fs::perms>(02777));
  fs::permissions(fresh / "Contents/MacOS/App", static_cast<fs::perms>(06777));
  const std::string other = "4545";
  const struct {
    const char* name;
    std::string plant;   // shell lines, run once the script first gives an entry its owner
    mode_t group_write;  // the replaced copy's own group write on Contents/MacOS
    bool while_read = false;  // planted instead as the script reads the replaced copy's Contents/MacOS
    bool swapped = false;     // the place is no longer the copy the script read: nothing goes in
  } cases[] = {
      {"the place swapped for another's folder",
       "mv " + sh_quote(place.string()) + " " + sh_quote(planted.string()) + " && mkdir -p " +
           sh_quote((place / "Contents/MacOS").string()) + " && touch " +
           sh_quote((place / "Contents/MacOS/App").string()) + " && chown -R " + other + " " +
           sh_quote(place.string()) + " && chmod 2777 " + sh_quote((place / "Contents/MacOS").string()) +
           " && chmod 6777 " + sh_quote((place / "Contents/MacOS/App").string()) + "\n",
       0, false, true},
      {"the place swapped for a folder linking to the owner's set-id files",
       "mv " + sh_quote(place.string()) + " " + sh_quote(planted.string()) + " && mkdir " + sh_quote(place.string()) +
           " && ln -s " + sh_quote((setid / "Contents").string()) + " " + sh_quote((place / "Contents").string()) +
           " && chown -h -R " + other + " " + sh_quote(place.string()) + "\n",
       0, false, true},
      {"a folder of the place swapped for a link to the owner's set-id files as it is read",
       "mv " + sh_quote((place / "Contents/MacOS").string()) + " " + sh_quote((place / "Contents/Away").string()) +
           " && ln -s " + sh_quote((setid / "Contents/MacOS").string()) + " " +
           sh_quote((place / "Contents/MacOS").string()) + "\n",
       0, true},
      {"another's set-id file in a group-writable folder", "", 020},
  };
  tools.add_script(tool::perl,
                   "exec /usr/bin/perl -I " + sh_quote((tools.dir() / "perl-lib").string()) + " -MPlantOnOwn \"$@\"\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& gone : {place, planted, setid, old_copy_path(place, 1)}) fs::remove_all(gone);
    make_full_bundle(place, "com.example.tool", "1.0");
    make_full_bundle(setid, "com.example.tool", "1.0");
    for (const auto& tree : {place, setid}) {
      for (const auto& entry : entries(tree)) own(entry, 4242, 4343);
      fs::permissions(tree / "Contents/MacOS", static_cast<fs::perms>(0755 | c.group_write));
      fs::permissions(tree / "Contents/MacOS/App", static_cast<fs::perms>(0755));
    }
    fs::permissions(setid / "Contents/MacOS", static_cast<fs::perms>(0777));
    fs::permissions(setid / "Contents/MacOS/App", static_cast<fs::perms>(06777));
    if (c.group_write != 0) {
      const fs::path app = place / "Contents/MacOS/App";
      fs::remove(app);
      write_file(app, "another's");
      own(app, 4545, 4545);
      fs::permissions(app, static_cast<fs::perms>(06777));
    }
    const fs::path plant = write_file(dir / "plant.sh", c.plant);
    const std::string run_plant = "system('/bin/sh', '" + plant.string() + "') == 0 or die;";
    // As the replaced copy's folder is listed: known by what it is, however the script names it.
    const std::string on_read = "my @read = stat('" + (place / "Contents/MacOS").string() +
                                "'); *CORE::GLOBAL::opendir = sub (*$) { my @s = stat($_[1]); if (@s && @read && "
                                "$s[0] == $read[0] && $s[1] == $read[1] && !$planted++) { " + run_plant +
                                " } return CORE::opendir($_[0], $_[1]); };\n";
    write_file(tools.dir() / "perl-lib/PlantOnOwn.pm",
               "package PlantOnOwn; use POSIX (); my $lchown = \\&POSIX::lchown; my $planted = 0;\n" +
                   (c.while_read ? on_read
                                 : "{ no warnings 'redefine'; *POSIX::lchown = sub { if (!$planted++) { " + run_plant +
                                       " } return $lchown->(@_); }; }\n") +
                   "1;\n");

    const auto ran = run_admin_replace(place, fresh);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    if (c.swapped) {
      EXPECT_EQ(read_script_results(ran->out),
                (std::vector<ScriptResult>{{0, std::string("The old version could not be moved aside")}}))
          << ran->err;
      EXPECT_EQ(status_of(planted / "Contents/MacOS/App").st_mode & 07777, 0755u);
      EXPECT_FALSE(fs::exists(temp_copy_path(place)));
      EXPECT_FALSE(fs::exists(old_copy_path(place, 1)));
      continue;
    }
    ASSERT_EQ(read_file(place / "Contents/MacOS/App"), read_file(fresh / "Contents/MacOS/App")) << ran->out << ran->err;
    EXPECT_EQ(status_of(place / "Contents/MacOS").st_mode & 07777, 0755 | c.group_write);
    EXPECT_EQ(status_of(place / "Contents/MacOS/App").st_mode & 07777, 0755u);
    EXPECT_EQ(status_of(place / "Contents/MacOS/App").st_uid, 4242u);
  }
}

// A folder of the installed copy that the user's group may write (as an administrator's may be):
// what a process of the user's puts there (the owner's set-id helper renamed over the main
// program, a second name of it, or signature files naming the user's own developer team) lends no
// set-id bit and names no developer, since only what the owner alone could have put there counts.
// The developer's main program never becomes set-id, and the user's program never root's.
TEST_F(AdminBoundary, WhatTheUsersGroupCanPutInTheInstalledCopyLendsNoBitAndNamesNoDeveloper) {
  const fs::path place = apps / "Tool.app";
  const fs::path fresh = dir / "staged/Tool.app";
  const std::string users_helper = "the user's helper";
  const struct {
    const char* name;
    const char* open;                  // the folder of the installed copy the user's group may write
    std::function<void()> plant;       // before the script runs
    bool users_bundle = false;         // Loam was shown a bundle of the user's team as the update
  } cases[] = {
      {"the owner's set-id helper renamed over the main program", "Contents/MacOS",
       [&] {
         as_user([&] {
           fs::rename(place / "Contents/MacOS/App", place / "Contents/MacOS/App.was");
           fs::rename(place / "Contents/MacOS/helper", place / "Contents/MacOS/App");
           return std::string();
         });
       }},
      // A Mac lets anyone link another's file into a folder they may write; here only root may.
      {"a second name of the owner's set-id helper", "Contents/Resources",
       [&] {
         fs::remove(place / "Contents/Resources/notes.txt");
         fs::create_hard_link(place / "Contents/MacOS/helper", place / "Contents/Resources/notes.txt");
       }},
      {"signature files naming the user's team", "Contents/_CodeSignature",
       [&] {
         as_user([&] {
           fs::remove(place / "Contents/_CodeSignature/CodeResources");
           write_file(place / "Contents/_CodeSignature/CodeResources", "cdhash=00\nteam=EVILTEAM\n");
           return std::string();
         });
       },
       true},
  };
  testing::add_codesign(tools);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_copy_open_to_group(place, c.open, static_cast<fs::perms>(0775), fresh, c.users_bundle ? "EVILTEAM" : "TEAM1",
                            c.users_bundle ? users_helper : "new helper");
    // The user's own files, which the user may make set-id.
    for (const auto& setid : {"Contents/MacOS/App", "Contents/MacOS/helper", "Contents/Resources/notes.txt"}) {
      fs::permissions(fresh / setid, static_cast<fs::perms>(04755));
    }
    c.plant();

    const auto ran = run_admin_replace(place, fresh);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    // The one set-id file of root's is the developer's helper, where the owner made it set-id.
    for (const auto& entry : entries(place)) {
      const auto info = status_of(entry);
      if (S_ISREG(info.st_mode) && (info.st_mode & 06000) != 0) {
        EXPECT_EQ(entry, place / "Contents/MacOS/helper") << ran->out << ran->err;
        EXPECT_EQ(read_file(entry), "new helper");
      }
    }
  }
}

// A staged bundle whose folder and file carry an access list granting the user write (as any user
// may set on their own files): the installed copy carries no access list, so the user gains no
// write the replaced copy's owner did not give, even where its folder keeps its group's write.
TEST_F(AdminBoundary, TheInstalledCopyCarriesNoAccessListOfTheStagedBundle) {
  const fs::path place = apps / "Tool.app";
  make_full_bundle(place, "com.example.tool", "1.0");
  for (const auto& entry : entries(place)) own(entry, 4242, 4343);
  fs::permissions(place / "Contents/MacOS", static_cast<fs::perms>(0775));
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
  for (const auto& entry : entries(fresh)) own(entry, testing::ordinary_uid(), testing::ordinary_gid());
  for (const auto& granted : {fresh / "Contents/MacOS", fresh / "Contents/MacOS/App"}) {
    if (!grant_write(granted, testing::ordinary_uid())) GTEST_SKIP() << "no access lists on this volume";
  }

  const auto ran = run_admin_replace(place, fresh);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_EQ(ran->out, "LOAM-OK 0\n") << ran->err;
  for (const auto& entry : entries(place)) EXPECT_FALSE(has_access_list(entry)) << entry;
  as_user([&] {
    std::ofstream(place / "Contents/MacOS/planted") << "the user's";
    std::ofstream(place / "Contents/MacOS/App", std::ios::app) << "the user's";
    return std::string();
  });
  EXPECT_FALSE(fs::exists(place / "Contents/MacOS/planted"));
  EXPECT_EQ(read_file(place / "Contents/MacOS/App"), read_file(fresh / "Contents/MacOS/App"));
}

// A staged bundle that reaches what only the super-user may read: the bundle a link to a folder of
// the super-user's, or holding a hard link to a file of the super-user's, copied as ditto copies
// or by a copier that links files, or the staged bundle's folder swapped, once the script is
// written, for a link to a folder only the super-user may enter. The step fails in the usual words, the old version stays, and
// nothing of the super-user's is copied into the place or given the place's owner.
TEST_F(AdminBoundary, AStagedBundleNeverCarriesTheSuperUsersFiles) {
  const fs::path place = apps / "Tool.app";
  const fs::path root_folder = make_full_bundle(dir / "Private/Secret.app", "com.example.tool", "2.0");
  const fs::path secret = write_file(root_folder / "Contents/Resources/secret", "secret");
  fs::permissions(secret, static_cast<fs::perms>(0640));
  const fs::path copier = tools.dir() / "fake-ditto";
  fs::copy_file(util::tool_path(tool::ditto), copier, fs::copy_options::overwrite_existing);
  const struct {
    const char* name;
    bool link_the_bundle;  // the staged bundle a link to the super-user's folder, else a hard link in it
    const char* ditto;     // the copier's body; none for the stand-in ditto
    bool swap_the_folder = false;  // the staged bundle's folder a link to the super-user's, later
  } cases[] = {
      {"the staged bundle a link", true, nullptr},
      {"a hard link in the staged bundle", false, nullptr},
      {"a hard link, copied by linking", false,
       "if [ \"$1\" = --noacl ]; then shift; fi\nmkdir -p \"$2\" && exec cp -Rpl \"$1/.\" \"$2\"\n"},
      {"the staged folder swapped for a link", false, nullptr, true},
  };
  // A folder only the super-user may enter, holding a bundle of the staged name.
  const fs::path vault = dir / "Vault";
  write_file(make_full_bundle(vault / "Tool.app", "com.example.tool", "2.0") / "Contents/Resources/secret", "secret");
  fs::permissions(vault, static_cast<fs::perms>(0700));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(place);
    fs::remove_all(dir / "staged");
    make_full_bundle(place, "com.example.tool", "1.0");
    for (const auto& entry : entries(place)) own(entry, 4242, 4343);
    const auto old_files = file_tree(place);
    const fs::path fresh = dir / "staged/Tool.app";
    if (c.link_the_bundle) {
      fs::create_directories(fresh.parent_path());
      fs::create_directory_symlink(root_folder, fresh);
    } else {
      make_full_bundle(fresh, "com.example.tool", "2.0");
      fs::create_hard_link(secret, fresh / "Contents/Resources/secret");
    }
    for (const auto& entry : entries(dir / "staged")) {
      if (entry != fresh / "Contents/Resources/secret") own(entry, testing::ordinary_uid(), testing::ordinary_gid());
    }
    tools.add_script(tool::ditto, c.ditto ? c.ditto : "exec " + sh_quote(copier.string()) + " \"$@\"\n");

    const auto step = admin_step(place, fresh);
    const fs::path script = dir / "commit-admin.sh";
    ASSERT_TRUE(write_script(script, commit_script({{0, step}})));
    if (c.swap_the_folder) {
      fs::remove_all(dir / "staged");
      fs::create_directory_symlink(vault, dir / "staged");
    }
    const auto ran = util::run_process("/bin/sh", {script.string()});
    ASSERT_TRUE(ran.has_value()) << ran.error();
    expect_copy_failed(*ran, place, old_files);
    const auto info = status_of(secret);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(temp_copy_path(place)));
    EXPECT_FALSE(fs::exists(new_copy_path(place)));
  }
}

// A staged bundle holding a hard link to a file of the user's outside it, copied by a copier that
// links files: the step fails in the usual words and the file outside keeps its owner and mode, as
// only what lives in the copy alone takes the place's owner. Two names of one file inside the
// bundle, copied as ditto copies them, are the bundle's own and go in.
TEST_F(AdminBoundary, AFileLinkedFromOutsideTheCopyIsNeverGivenThePlacesOwner) {
  const fs::path place = apps / "Tool.app";
  const fs::path outside = home / "notes";
  const fs::path fresh = dir / "staged/Tool.app";
  const fs::path copier = tools.dir() / "fake-ditto";
  fs::copy_file(util::tool_path(tool::ditto), copier, fs::copy_options::overwrite_existing);
  const struct {
    const char* name;
    bool linked_outside;
    std::string ditto;
  } cases[] = {
      {"a file linked from outside", true,
       "if [ \"$1\" = --noacl ]; then shift; fi\nmkdir -p \"$2\" && exec cp -Rpl \"$1/.\" \"$2\"\n"},
      {"two names inside the bundle", false, "exec " + sh_quote(copier.string()) + " \"$@\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& gone : {place, fresh}) fs::remove_all(gone);
    const auto old_files = file_tree(make_full_bundle(place, "com.example.tool", "1.0"));
    for (const auto& entry : entries(place)) own(entry, 4242, 4343);
    make_full_bundle(fresh, "com.example.tool", "2.0");
    fs::create_hard_link(fresh / "Contents/MacOS/App", fresh / "Contents/MacOS/Twin");
    write_file(outside, "the user's");
    fs::permissions(outside, static_cast<fs::perms>(0600));
    if (c.linked_outside) fs::create_hard_link(outside, fresh / "Contents/Resources/notes");
    for (const auto& entry : entries(dir / "staged")) own(entry, testing::ordinary_uid(), testing::ordinary_gid());
    own(outside, testing::ordinary_uid(), testing::ordinary_gid());
    tools.add_script(tool::ditto, c.ditto);

    const auto ran = run_admin_replace(place, fresh);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    if (c.linked_outside) {
      expect_copy_failed(*ran, place, old_files);
    } else {
      EXPECT_EQ(ran->out, "LOAM-OK 0\n") << ran->err;
      EXPECT_EQ(status_of(place / "Contents/MacOS/Twin").st_uid, 4242u);
    }
    const auto info = status_of(outside);
    EXPECT_EQ(info.st_uid, testing::ordinary_uid());
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(temp_copy_path(place)));
  }
}

// A staged bundle nobody signed (an installed copy nobody signed takes one with a published digest)
// whose Contents is a link to a folder of the user's, and another application of root's, signed by
// nobody either, renamed by the user into the place: root reads what its copy holds from inside the
// copy alone, never through the link, so the user's folder, changed between two of root's reads,
// never makes the copy pass for the other application, and that application is never removed.
TEST_F(AdminBoundary, RootReadsItsCopyOnlyFromInside) {
  const fs::path place = apps / "Tool.app";
  const fs::path other = apps / "Other.app";
  const fs::path users = home / "Contents";
  make_full_bundle(place, "com.example.tool", "1.0");
  make_full_bundle(other, "com.example.other", "1.0");
  own(apps, 0, testing::ordinary_gid());
  fs::permissions(apps, static_cast<fs::perms>(0775));
  const auto other_files = testing::files_under(other);
  // The staged bundle as Loam checked it, then its Contents moved to the user's folder and linked.
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
  const auto step = admin_step(place, fresh);
  fs::rename(fresh / "Contents", users);
  fs::create_directory_symlink(users, fresh / "Contents");
  for (const auto& tree : {dir / "staged", users}) {
    for (const auto& entry : entries(tree)) own(entry, testing::ordinary_uid(), testing::ordinary_gid());
  }
  as_user([&] {
    fs::rename(place, apps / ".real");
    fs::rename(other, place);
    return std::string();
  });
  // As root opens its copy's Info.plist a second time, the user's folder names the other application.
  write_file(tools.dir() / "perl-lib/SwapPlist.pm",
             "package SwapPlist; my $opened = 0; BEGIN { *CORE::GLOBAL::sysopen = sub (*$$;$) { if ($_[1] eq "
             "'new.app/Contents/Info.plist' && ++$opened == 2) { system('/bin/cp', " +
                 sh_quote((place / "Contents/Info.plist").string()) + ", " +
                 sh_quote((users / "Info.plist").string()) + ") == 0 or die; } "
             "return CORE::sysopen($_[0], $_[1], $_[2], $_[3] // 0666); }; } 1;\n");
  tools.add_script(tool::perl, "exec /usr/bin/perl -I " + sh_quote((tools.dir() / "perl-lib").string()) +
                                   " -MSwapPlist \"$@\"\n");
  const fs::path script = dir / "commit-admin.sh";
  ASSERT_TRUE(write_script(script, commit_script({{0, step}})));
  const auto ran = util::run_process("/bin/sh", {script.string()});
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(testing::files_lost(other_files, apps), std::vector<fs::path>{})
      << "root removed the other application's files\n" << ran->out << ran->err;
}

// A pipe in the staged bundle, where no writer ever comes: the administrator's script opens it
// nowhere and ends, the step failing in the usual words with the old version in its place.
TEST_F(AdminBoundary, APipeInTheStagedBundleHoldsNothingUp) {
  const fs::path place = apps / "Tool.app";
  const auto old_files = file_tree(make_full_bundle(place, "com.example.tool", "1.0"));
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
  ASSERT_EQ(::mkfifo((fresh / "Contents/MacOS/pipe").c_str(), 0644), 0);
  const auto step = admin_step(place, fresh);
  const fs::path script = dir / "commit-admin.sh";
  ASSERT_TRUE(write_script(script, commit_script({{0, step}})));
  // Bounded, should the pipe ever be opened.
  const auto ran = util::run_process("/usr/bin/timeout", {"120", "/bin/sh", script.string()});
  ASSERT_TRUE(ran.has_value()) << ran.error();
  expect_copy_failed(*ran, place, old_files);
  EXPECT_FALSE(fs::exists(temp_copy_path(place)));
}

// A staged bundle whose folders nest deeper than root's program has descriptors (a Mac's processes
// start with 256), nested by the user after Loam verified it: root reads, flushes and removes a
// tree of any depth, so the step ends as any other and root's temporary folder goes with it. The
// copy goes in, and the next step sets it aside and removes it; or it fails its check in the usual
// words with the old version in its place.
TEST_F(AdminBoundary, AStagedBundleNestedDeeperThanRootsDescriptorsLeavesNoFolderOfRoots) {
  const fs::path place = apps / "Tool.app";
  const fs::path script = dir / "commit-admin.sh";
  const auto run = [&](const CommitStep::Replace& step) {
    EXPECT_TRUE(write_script(script, commit_script({{0, step}})));
    auto ran = util::run_process("/usr/bin/timeout",
                                 {"120", "/bin/sh", "-c", "ulimit -n 256 && exec /bin/sh " + sh_quote(script.string())});
    EXPECT_TRUE(ran.has_value()) << ran.error();
    return ran ? *ran : util::ProcessOutput{};
  };
  for (const bool verified : {true, false}) {
    SCOPED_TRACE(verified ? "the bundle Loam verified" : "another bundle");
    for (const auto& gone : {place, dir / "staged"}) fs::remove_all(gone);
    const auto old_files = file_tree(make_full_bundle(place, "com.example.tool", "1.0"));
    const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
    auto step = admin_step(place, fresh);
    if (!verified) step.identity = "plist:" + std::string(64, '0');
    fs::path deep = fresh / "Contents/Resources/Nest";
    for (int level = 0; level < 300; ++level) deep /= "d";
    fs::create_directories(deep);
    write_file(deep / "bottom", "the bottom");

    const auto ran = run(step);
    EXPECT_FALSE(fs::exists(temp_copy_path(place))) << ran.err.substr(0, 2000);
    if (!verified) {
      EXPECT_EQ(read_script_results(ran.out), (std::vector<ScriptResult>{{0, std::string(kCopyFailed)}}));
      EXPECT_EQ(file_tree(place), old_files);
      continue;
    }
    EXPECT_EQ(ran.out, "LOAM-OK 0\n") << ran.err.substr(0, 2000);
    EXPECT_EQ(file_tree(place), file_tree(fresh));
    const fs::path next = make_full_bundle(dir / "staged/3/Tool.app", "com.example.tool", "3.0");
    const auto again = run(admin_step(place, next));
    EXPECT_EQ(again.out, "LOAM-OK 0\n") << again.err.substr(0, 2000);
    EXPECT_EQ(file_tree(place), file_tree(next));
    for (const auto& gone : {old_copy_path(place, 1), temp_copy_path(place)}) EXPECT_FALSE(fs::exists(gone)) << gone;
  }
}

// Links planted beside the place while the administrator's script runs (the folder is open to
// the administrator's own processes): nothing is moved or copied through them or outside the
// place, the application stays whole in its place, and the step says where it could not go on.
TEST_F(AdminBoundary, LinksPlantedBesideThePlaceAreNeverFollowed) {
  const fs::path place = apps / "Tool.app";
  const fs::path elsewhere = dir / "Elsewhere";
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
  const struct {
    const char* name;
    fs::path at;
    bool before_script;  // planted before the script starts, else while it copies
    const char* want;    // the result line's message; none for success
  } cases[] = {
      {"new copy, before the script", new_copy_path(place), true, nullptr},
      {"aside copy, before the script", old_copy_path(place, 1), true, "The old version could not be moved aside"},
      {"temporary folder, before the script", temp_copy_path(place), true,
       "Copying the new version failed; the old one was put back"},
      {"new copy, during the copy", new_copy_path(place), false, nullptr},
      {"aside copy, during the copy", old_copy_path(place, 1), false, "The old version could not be moved aside"},
      {"temporary folder, during the copy", temp_copy_path(place), false,
       "Copying the new version failed; the old one was put back"},
  };
  const fs::path real_ditto = tools.dir() / "fake-ditto";
  fs::copy_file(util::tool_path(tool::ditto), real_ditto, fs::copy_options::overwrite_existing);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(place);
    fs::remove_all(elsewhere);
    for (const auto& sibling : {new_copy_path(place), old_copy_path(place, 1), temp_copy_path(place)}) fs::remove_all(sibling);
    fs::create_directories(elsewhere);
    make_full_bundle(place, "com.example.tool", "1.0");
    const auto old_files = file_tree(place);
    const std::string plant = "rm -rf " + sh_quote(c.at.string()) + "; ln -s " + sh_quote(elsewhere.string()) + " " +
                              sh_quote(c.at.string()) + "\n";
    // During the copy a temporary folder planted must replace the one the script made.
    tools.add_script(tool::ditto, (c.before_script ? "" : plant) + "exec " + sh_quote(real_ditto.string()) + " \"$@\"\n");
    if (c.before_script) {
      ASSERT_EQ(std::system(plant.c_str()), 0);
    }

    const auto ran = run_admin_replace(place, fresh);
    ASSERT_TRUE(ran.has_value()) << ran.error();

    const auto results = read_script_results(ran->out);
    ASSERT_EQ(results.size(), 1u) << ran->out;
    EXPECT_EQ(results[0].message, c.want ? std::optional<std::string>(c.want) : std::nullopt) << ran->err;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "written through the link";
    EXPECT_EQ(file_tree(place), c.want ? old_files : file_tree(fresh));
    EXPECT_FALSE(fs::is_symlink(place));
    // Root removes only what it made: a link planted before it started stays.
    if (c.before_script) {
      EXPECT_TRUE(fs::is_symlink(c.at));
    }
  }
}

// The place itself a link to a bundle elsewhere, planted before the script or while it copies:
// nothing is replaced, owned or written through it, and the step says it could not go on.
TEST_F(AdminBoundary, APlaceThatBecameALinkIsNeverReplaced) {
  const fs::path place = apps / "Tool.app";
  const fs::path elsewhere = dir / "Elsewhere/Tool.app";
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
  const fs::path copier = tools.dir() / "fake-ditto";
  fs::copy_file(util::tool_path(tool::ditto), copier, fs::copy_options::overwrite_existing);
  const struct {
    const char* name;
    bool before_script;
    const char* want;
  } cases[] = {
      {"before the script", true, "The old version could not be moved aside"},
      {"while it copies", false, "The old version could not be moved aside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps);
    fs::remove_all(elsewhere.parent_path());
    fs::create_directories(apps);
    make_full_bundle(place, "com.example.tool", "1.0");
    const auto elsewhere_files = file_tree(make_full_bundle(elsewhere, "com.example.tool", "0.5"));
    for (const auto& entry : entries(elsewhere)) own(entry, 4242, 4343);
    const std::string plant = "mv " + sh_quote(place.string()) + " " + sh_quote((apps / "Moved.app").string()) +
                              " && ln -s " + sh_quote(elsewhere.string()) + " " + sh_quote(place.string()) + "\n";
    tools.add_script(tool::ditto, (c.before_script ? "" : plant) + "exec " + sh_quote(copier.string()) + " \"$@\"\n");
    if (c.before_script) {
      ASSERT_EQ(std::system(plant.c_str()), 0);
    }

    const auto ran = run_admin_replace(place, fresh);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(read_script_results(ran->out), (std::vector<ScriptResult>{{0, std::string(c.want)}})) << ran->err;
    EXPECT_TRUE(fs::is_symlink(place));
    EXPECT_EQ(file_tree(elsewhere), elsewhere_files);
    for (const auto& entry : entries(elsewhere)) EXPECT_EQ(status_of(entry).st_uid, 4242u) << entry;
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(apps)) beside.push_back(entry.path().filename().string());
    std::ranges::sort(beside);
    EXPECT_EQ(beside, (std::vector<std::string>{"Moved.app", "Tool.app"}));
  }
}

// The place's folder renamed away and a link to another folder put in its name (an application
// folder open to the administrator's own processes allows it) after Loam wrote the script: the
// script removes, moves and copies nothing in the folder the link names, where another place's
// copies wait.
TEST_F(AdminBoundary, AFolderSwappedForALinkLosesNothingOfTheFolderItNames) {
  const fs::path sub = apps / "Sub";
  const fs::path other = apps / "Other";
  const fs::path place = sub / "Tool.app";
  const fs::path aside = old_copy_path(place, 1);
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
  // Each script as Loam writes it, before the folder is swapped.
  const struct {
    const char* name;
    std::function<std::string()> script;
  } cases[] = {
      {"an update", [&] { return commit_script({{0, admin_step(place, fresh)}}); }},
      {"a put-back of the aside copy",
       [&] {
         fs::rename(place, aside);
         return file_program_definition() +
                admin_settle_lines({place, aside, file_id(aside), new_copy_path(place), "-", {}});
       }},
      {"a put-back of the new copy",
       [&] {
         fs::rename(place, new_copy_path(place));
         return file_program_definition() +
                admin_settle_lines({place, new_copy_path(place), file_id(new_copy_path(place)), aside, "-", {}});
       }},
      {"a clearing of the siblings",
       [&] {
         make_full_bundle(aside, "com.example.tool", "0.9");
         return file_program_definition() + admin_settle_lines({place, std::nullopt, "-", {}, "-", {{aside, file_id(aside)}}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sub);
    fs::remove_all(other);
    fs::remove_all(dir / "moved");
    make_full_bundle(place, "com.example.tool", "1.0");
    const fs::path other_place = other / "Tool.app";
    make_full_bundle(other_place, "com.example.tool", "1.0");
    for (const auto& sibling :
         {old_copy_path(other_place, 1), new_copy_path(other_place), temp_copy_path(other_place)}) {
      make_full_bundle(sibling, "com.example.tool", "1.5");
    }
    const auto other_files = file_tree(other);
    const fs::path script = dir / "admin.sh";
    ASSERT_TRUE(write_script(script, c.script()));
    fs::rename(sub, dir / "moved");
    fs::create_directory_symlink(other, sub);

    const auto ran = util::run_process("/bin/sh", {script.string()});
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(file_tree(other), other_files) << ran->out << ran->err;
    fs::remove(sub);
  }
}

// The place's folder swapped for a link to another folder at the last instant, after the
// program checked its paths: as a move renames, or as the copy makes its folder. What the program
// does stays in the folder it checked, wherever that folder went, and the folder the link names,
// where another place's aside copy waits, is left as it was.
TEST_F(AdminBoundary, AFolderSwappedAtTheLastInstantKeepsTheWorkWhereItWasChecked) {
  const fs::path sub = apps / "Sub";
  const fs::path moved = apps / "Sub.moved";
  const fs::path other = apps / "Other";
  const fs::path place = sub / "Tool.app";
  const fs::path aside = old_copy_path(place, 1);
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
  tools.add_script(tool::perl, "exec /usr/bin/perl -I " + sh_quote((tools.dir() / "perl-lib").string()) +
                                   " -MSwapFolder \"$@\"\n");
  const struct {
    const char* name;
    const char* call;  // the call that swaps the folder first, the first time a run of the program makes it
    bool put_back;     // a put-back of the aside copy, else an update
  } cases[] = {{"as a move renames", "rename", true}, {"as the copy makes its folder", "mkdir", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& folder : {sub, moved, other}) fs::remove_all(folder);
    const auto old_files = file_tree(make_full_bundle(c.put_back ? aside : place, "com.example.tool", "1.0"));
    if (c.put_back) testing::write_roots_record(place, {aside});
    make_full_bundle(old_copy_path(other / "Tool.app", 1), "com.example.other", "1.0");
    const auto other_files = file_tree(other);
    write_file(tools.dir() / "perl-lib/SwapFolder.pm",
               std::string("package SwapFolder; BEGIN { *CORE::GLOBAL::") + c.call + " = sub { if (!-l " +
                   sh_quote(sub.string()) + ") { CORE::rename(" + sh_quote(sub.string()) + ", " +
                   sh_quote(moved.string()) + ") or die; symlink(" + sh_quote(other.string()) + ", " +
                   sh_quote(sub.string()) + ") or die; } return CORE::" + c.call + "($_[0], $_[1]); }; } 1;\n");
    const std::string text =
        c.put_back ? file_program_definition() + admin_settle_lines({place, aside, file_id(aside), new_copy_path(place), "-", {}})
                   : commit_script({{0, admin_step(place, fresh)}});
    const fs::path script = dir / "admin.sh";
    ASSERT_TRUE(write_script(script, text));
    const auto ran = util::run_process("/bin/sh", {script.string()});
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(file_tree(other), other_files) << ran->err;
    std::vector<std::string> in_other;
    for (const auto& entry : fs::directory_iterator(other)) in_other.push_back(entry.path().filename().string());
    EXPECT_EQ(in_other, std::vector<std::string>{".Tool.app.loam-old"});
    // The work went on in the folder it checked: the aside copy back, or the update in.
    EXPECT_EQ(file_tree(moved / "Tool.app"), c.put_back ? old_files : file_tree(fresh)) << ran->err;
    fs::remove(sub);
  }
}

// The temporary folder's name swapped, as the copy is renamed out of it, for a link to a folder
// only the super-user may enter that holds a folder of the copy's name (the application folder
// is open to the administrator's own processes): that folder stays where it is, and the copy
// made goes in.
TEST_F(AdminBoundary, ACopyIsRenamedOnlyOutOfTheFolderItWasMadeIn) {
  const fs::path place = apps / "Tool.app";
  const fs::path temp = temp_copy_path(place);
  const fs::path vault = dir / "Vault";
  make_full_bundle(place, "com.example.tool", "1.0");
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
  const auto vault_files = file_tree(make_full_bundle(vault / "new.app", "com.example.tool", "0.5"));
  fs::permissions(vault, static_cast<fs::perms>(0700));
  write_file(tools.dir() / "perl-lib/SwapTemp.pm",
             "package SwapTemp; BEGIN { *CORE::GLOBAL::rename = sub { if (-d " + sh_quote(temp.string()) + " && !-l " +
                 sh_quote(temp.string()) + ") { CORE::rename(" + sh_quote(temp.string()) + ", " +
                 sh_quote((apps / "Moved").string()) + ") or die; symlink(" + sh_quote(vault.string()) + ", " +
                 sh_quote(temp.string()) + ") or die; } return CORE::rename($_[0], $_[1]); }; } 1;\n");
  tools.add_script(tool::perl, "exec /usr/bin/perl -I " + sh_quote((tools.dir() / "perl-lib").string()) +
                                   " -MSwapTemp \"$@\"\n");

  const auto ran = run_admin_replace(place, fresh);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->out, "LOAM-OK 0\n") << ran->err;
  EXPECT_EQ(file_tree(vault / "new.app"), vault_files);
  EXPECT_EQ(file_tree(place), file_tree(fresh));
}

// The temporary folder's name swapped for a link to a folder of the user's once the copy is made
// in it, and the folder itself moved away: the program goes on in the folder it made, opening
// nothing in the user's folder with the administrator's rights, and the copy it made goes in.
TEST_F(AdminBoundary, AFlushOpensNothingBeyondTheFolderItChecked) {
  const fs::path place = apps / "Tool.app";
  const fs::path temp = temp_copy_path(place);
  make_full_bundle(place, "com.example.tool", "1.0");
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
  const fs::path users = dir / "Users";  // the user's folder of the copy's name, its entries known by inode
  make_full_bundle(users / "new.app", "com.example.tool", "0.5");
  std::set<std::string> users_inodes;
  for (const auto& entry : entries(users)) {
    const auto info = status_of(entry);
    users_inodes.insert(std::to_string(info.st_dev) + " " + std::to_string(info.st_ino));
  }
  // The first file opened once the copy stands in the temporary folder swaps the folder; every
  // open after it is logged by inode.
  const fs::path opened = dir / "opened";
  write_file(tools.dir() / "perl-lib/SwapOnOpen.pm",
             "package SwapOnOpen; my $swapped = 0; BEGIN { *CORE::GLOBAL::sysopen = sub (*$$;$) { if (-d " +
                 sh_quote((temp / "new.app").string()) + " && !-l " + sh_quote(temp.string()) + " && !$swapped++) { "
             "CORE::rename(" + sh_quote(temp.string()) + ", " + sh_quote((apps / "Moved").string()) +
                 ") or die; symlink(" + sh_quote(users.string()) + ", " + sh_quote(temp.string()) +
                 ") or die; } my $r = CORE::sysopen($_[0], $_[1], $_[2], $_[3] // 0666); if ($r && $swapped) { "
                 "my @s = stat($_[0]); open(my $l, '>>', " + sh_quote(opened.string()) + ") or die; "
                 "print $l \"$s[0] $s[1]\\n\"; close($l); } return $r; }; } 1;\n");
  tools.add_script(tool::perl, "exec /usr/bin/perl -I " + sh_quote((tools.dir() / "perl-lib").string()) +
                                   " -MSwapOnOpen \"$@\"\n");

  const auto ran = run_admin_replace(place, fresh);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->out, "LOAM-OK 0\n") << ran->err;
  EXPECT_EQ(file_tree(place), file_tree(fresh));
  ASSERT_TRUE(fs::exists(opened)) << "the swap never happened";
  std::istringstream lines(read_file(opened));
  for (std::string line; std::getline(lines, line);) EXPECT_FALSE(users_inodes.contains(line)) << "opened " << line;
}

// Something planted in the place the moment the installed copy went aside: neither copy can go
// in, and the step says so in the administrator's own words, the old copy kept aside for
// recovery, nothing moved through the link, and root's record of a step that never finished gone
// with its folder.
TEST_F(AdminBoundary, APutBackThatFailedSaysSoInTheAdministratorsWords) {
  const fs::path place = apps / "Tool.app";
  const fs::path elsewhere = dir / "Elsewhere";
  fs::create_directories(elsewhere);
  const auto old_files = file_tree(make_full_bundle(place, "com.example.tool", "1.0"));
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
  write_file(tools.dir() / "perl-lib/PlantInPlace.pm",
             "package PlantInPlace; BEGIN { *CORE::GLOBAL::rename = sub { my $r = CORE::rename($_[0], $_[1]); "
             "symlink(" + sh_quote(elsewhere.string()) + ", " + sh_quote(place.string()) +
                 ") if $r && $_[0] eq 'Tool.app'; return $r; }; } 1;\n");
  tools.add_script(tool::perl, "exec /usr/bin/perl -I " + sh_quote((tools.dir() / "perl-lib").string()) +
                                   " -MPlantInPlace \"$@\"\n");
  const auto ran = run_admin_replace(place, fresh);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(read_script_results(ran->out), (std::vector<ScriptResult>{{0, std::string(kNotPutBackByAdmin)}}));
  EXPECT_EQ(file_tree(old_copy_path(place, 1)), old_files);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::exists(new_copy_path(place)));
  EXPECT_FALSE(fs::exists(temp_copy_path(place))) << ran->err;
}

// The administrator's script killed with its whole group at each step it takes (each program it
// starts), in a folder only the super-user can change: the user's recovery settles what it can,
// the password settles the rest, and then the application is whole in its place with nothing of
// ours beside it, no note left and its backup kept.
TEST_F(AdminBoundary, AScriptCutAtAnyStepIsSettledWithThePassword) {
  const fs::path place = apps / "Tool.app";
  expect_every_cut_settled(place, 5, [&](int at) {
    fs::remove_all(place);
    fs::remove_all(home);
    fs::create_directories(dirs.staging);
    const fs::path fresh = make_full_bundle(dirs.staging / "0/Tool.app", "com.example.tool", "2.0");
    const auto step = noted_admin_step(place, fresh);
    const fs::path script = dir / "commit-admin.sh";
    EXPECT_TRUE(write_script(script, commit_script({{0, step}})));
    cut_at(at);
    const auto ran = util::run_process("/usr/bin/setsid", {"-w", "/bin/sh", script.string()});
    EXPECT_TRUE(ran.has_value()) << ran.error();
    return steps_taken();
  });
}

// The same cut in an application folder open to the user's group, the installed copy's own folder
// and its Contents open to it too, its programs' folder not: the user's recovery removes what it
// may of the old copy first, and root settles the rest all the same.
TEST_F(AdminBoundary, AScriptCutAtAnyStepInAFolderOpenToTheUsersGroupIsSettledWithThePassword) {
  const fs::path place = apps / "Tool.app";
  expect_every_cut_settled(place, 5, [&](int at) {
    fs::remove_all(place);
    fs::remove_all(home);
    fs::create_directories(dirs.staging);
    const fs::path fresh = make_full_bundle(dirs.staging / "0/Tool.app", "com.example.tool", "2.0");
    const auto step = noted_admin_step(place, fresh);
    for (const auto& open : {apps, place, place / "Contents"}) {
      own(open, 0, testing::ordinary_gid());
      fs::permissions(open, static_cast<fs::perms>(0775));
    }
    const fs::path script = dir / "commit-admin.sh";
    EXPECT_TRUE(write_script(script, commit_script({{0, step}})));
    cut_at(at);
    const auto ran = util::run_process("/usr/bin/setsid", {"-w", "/bin/sh", script.string()});
    EXPECT_TRUE(ran.has_value()) << ran.error();
    return steps_taken();
  });
}

// A broken place beside its whole aside copy, in a folder only the super-user can change: the
// administrator's put-back cut at each of its steps, the next start and the next password settle
// it all the same.
TEST_F(AdminBoundary, APutBackCutAtAnyStepIsSettledWithThePassword) {
  const fs::path place = apps / "Tool.app";
  expect_every_cut_settled(place, 3, [&](int at) {
    fs::remove_all(apps);
    fs::remove_all(home);
    fs::create_directories(dirs.staging);
    const auto step = noted_admin_step(place, dir / "unused.app");
    fs::rename(place, step.aside);
    testing::write_roots_record(place, {step.aside});
    write_file(place / "Contents/Info.plist", kCutPlist);
    cut_at(at);
    EXPECT_FALSE(settle_with_the_password().empty());
    return steps_taken();
  });
}

// What a power cut leaves of the administrator's step when its renames never reached the disk, in
// a folder only the super-user can change, root's temporary folder still there (its copy, and the
// files of the installed copy's signature): the user's recovery, the password and the user's
// recovery again leave the application whole in its place with nothing beside it.
TEST_F(AdminBoundary, WhatAPowerCutLeavesOfRootsStepIsSettledWithThePassword) {
  const fs::path place = apps / "Tool.app";
  const fs::path temp = temp_copy_path(place);
  const auto old_files = file_tree(make_full_bundle(dir / "old/Tool.app", "com.example.tool", "1.0"));
  const auto new_files = file_tree(make_full_bundle(dir / "new/Tool.app", "com.example.tool", "2.0"));
  enum What { nothing, old_whole, new_whole, info_plist_only, broken };
  const auto put = [&](const fs::path& at, What what) {
    if (what == old_whole || what == new_whole) fs::copy(dir / (what == old_whole ? "old" : "new") / "Tool.app", at,
                                                      fs::copy_options::recursive);
    if (what == info_plist_only) {
      fs::create_directories(at / "Contents/MacOS");
      fs::copy(dir / "old/Tool.app/Contents/Info.plist", at / "Contents/Info.plist");
    }
    if (what == broken) write_file(at / "Contents/Info.plist", kCutPlist);
  };
  // Root's record of the step, written before the place changed: what it puts in, what it moves aside.
  enum Record { none, new_for_old, old_for_broken };
  const struct {
    const char* name;
    What at_place, at_aside, at_new_copy, temp_copy;
    Record record;
  } cases[] = {
      {"neither rename, no record", old_whole, nothing, nothing, new_whole, none},
      {"neither rename", old_whole, nothing, nothing, new_whole, new_for_old},
      {"the rename aside alone, no record", nothing, old_whole, nothing, new_whole, none},
      {"the rename aside alone", nothing, old_whole, nothing, new_whole, new_for_old},
      {"both renames", new_whole, old_whole, nothing, nothing, new_for_old},
      {"both renames, the old copy's removal cut short", new_whole, info_plist_only, nothing, nothing, new_for_old},
      {"a put-back's first rename alone", nothing, old_whole, broken, nothing, old_for_broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps);
    fs::remove_all(home);
    fs::create_directories(apps);
    fs::create_directories(dirs.staging);
    const auto step = noted_admin_step(place, dir / "unused.app");
    fs::remove_all(place);
    put(place, c.at_place);
    put(step.aside, c.at_aside);
    put(new_copy_path(place), c.at_new_copy);
    fs::create_directory(temp);
    fs::permissions(temp, static_cast<fs::perms>(0700));
    put(temp / "new.app", c.temp_copy);
    fs::create_directories(temp / "old.app/Contents");
    fs::copy(dir / "old/Tool.app/Contents/Info.plist", temp / "old.app/Contents/Info.plist");
    // Root named each folder before it moved it: the new copy by its inode in root's folder, or
    // in the place once it went in.
    const fs::path new_copy = c.at_place == new_whole ? place : temp / "new.app";
    const fs::path old_copy = c.at_place == old_whole ? place : step.aside;
    if (c.record == new_for_old) testing::write_roots_record(place, std::vector<testing::RootsStep>{{new_copy, old_copy}});
    if (c.record == old_for_broken) {
      testing::write_roots_record(place, std::vector<testing::RootsStep>{{step.aside, new_copy_path(place)}});
    }
    expect_settled_after_a_cut(place, old_files, new_files);
  }
}

// The disk fills part-way through the copy of a bundle holding a read-only folder: the step says
// the copy failed, the old version stays whole in its place with its backups, and once recovery
// ran no copy, whole or not, is left beside it. With the user's rights Loam copies; with the
// administrator's the script does.
TEST_F(AdminBoundary, ACopyCutByAFullDiskIsNeverInstalled) {
  for (const bool admin : {false, true}) {
    SCOPED_TRACE(admin ? "administrator" : "user");
    const fs::path place = apps / "Tool.app";
    fs::remove_all(place);
    make_full_bundle(place, "com.example.tool", "1.0");
    const auto old_files = file_tree(place);
    make_full_bundle(dirs.backups / "com.example.tool/1.0/Tool.app", "com.example.tool", "1.0");
    const fs::path fresh = make_full_bundle(dirs.staging / "0/Tool.app", "com.example.tool", "2.0");
    // The copy of the large file fails inside a folder the copy then makes read-only.
    write_file(fresh / "Contents/Resources/Locked/small", "x");
    write_file(fresh / "Contents/Resources/Locked/large", std::string(512 * 1024, 'z'));
    fs::permissions(fresh / "Contents/Resources/Locked", static_cast<fs::perms>(0555));
    for (const auto& entry : entries(home)) own(entry, testing::ordinary_uid(), testing::ordinary_gid());
    // With the user's rights the place's folder is the user's, as in a home's Applications.
    for (const auto& entry : entries(apps)) own(entry, admin ? 0 : testing::ordinary_uid(), admin ? 0 : testing::ordinary_gid());
    testing::add_osascript(tools);

    auto step = replace_in_place(dirs.staging, fresh, place, "aside-0", admin);
    if (admin) step.installed_id = file_id(place);
    const auto run = [&]() -> std::string {
      const auto out = run_steps(dirs.staging / "commit.sh", {{0, step}},
                                 admin ? std::optional<std::string_view>("Loam needs your password.") : std::nullopt);
      return out ? *out : "error: " + out.error();
    };
    const std::uint64_t limit = 128 * 1024;
    std::string out;
    if (admin) {
      const auto ran = testing::run_in_child({.file_size_limit = limit}, run);
      ASSERT_TRUE(ran.has_value()) << ran.error();
      out = *ran;
    } else {
      out = as_user(run, limit);
    }
    EXPECT_EQ(read_script_results(out), (std::vector<ScriptResult>{{0, std::string(kCopyFailed)}})) << out;
    EXPECT_EQ(file_tree(place), old_files);

    as_user([&] {
      recover(dirs.staging, dirs.backups, {apps});
      return std::string();
    });
    EXPECT_EQ(file_tree(place), old_files);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(apps)) beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"Tool.app"});
    EXPECT_EQ(list_backups(dirs.backups).size(), 1u);
    fs::permissions(fresh / "Contents/Resources/Locked", fs::perms::owner_all);
  }
}

// Variables that change what perl loads and what ditto and codesign read, set in the environment
// of the user's Loam as it runs the administrator's script: none reaches what root runs, which
// sees a fixed search path alone, and the step goes in.
TEST_F(AdminBoundary, NothingOfTheUsersEnvironmentReachesWhatRootRuns) {
  const fs::path place = apps / "Tool.app";
  make_full_bundle(place, "com.example.tool", "1.0");
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
  testing::add_osascript(tools);
  testing::add_codesign(tools);
  // A module that says where perl loaded it, and stand-ins that say what they were given.
  const fs::path loaded = dir / "loaded";
  write_file(dir / "spy/Spy.pm", "package Spy; if (open(my $f, '>>', " + sh_quote(loaded.string()) +
                                     ")) { print $f ($ARGV[0] // ''), \"\\n\"; } 1;\n");
  // As Loam verified the staged bundle, before any of this.
  const auto step = admin_step(place, fresh);
  const fs::path seen = dir / "environments";
  for (const auto& program : {tool::ditto, tool::codesign}) {
    const fs::path inner = tools.dir() / ("inner-" + fs::path(program).filename().string());
    fs::copy_file(util::tool_path(program), inner, fs::copy_options::overwrite_existing);
    tools.add_script(program, "/usr/bin/env >> " + sh_quote(seen.string()) + "\nexec " + sh_quote(inner.string()) +
                                  " \"$@\"\n");
  }
  std::vector<std::unique_ptr<testing::ScopedEnv>> set;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"PERL5OPT", "-MSpy"}, {"PERL5LIB", (dir / "spy").string()}, {"PERLLIB", (dir / "spy").string()},
           {"CODESIGN_ALLOCATE", "/tmp/evil"}, {"DYLD_INSERT_LIBRARIES", "/tmp/evil.dylib"},
           {"PATH", (dir / "spy").string() + ":/usr/bin:/bin"}, {"LOAM_CANARY", "1"}}) {
    set.push_back(std::make_unique<testing::ScopedEnv>(name.c_str(), value.c_str()));
  }

  const auto out = run_steps(dir / "commit-admin.sh", {{0, step}}, "Loam needs your password.");
  set.clear();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(read_script_results(*out), (std::vector<ScriptResult>{{0, std::nullopt}}));
  EXPECT_EQ(file_tree(place), file_tree(fresh));
  // Only the stand-in prompt, a perl program of the user's side, ever loaded the module.
  std::istringstream loads(fs::exists(loaded) ? read_file(loaded) : "");
  for (std::string line; std::getline(loads, line);) EXPECT_NE(line, "replace");
  ASSERT_TRUE(fs::exists(seen));
  std::istringstream lines(read_file(seen));
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find('='));
    EXPECT_TRUE(name == "PATH" || name == "PWD" || name == "SHLVL" || name == "_" || name == "OLDPWD") << line;
    if (name == "PATH") {
      EXPECT_EQ(line, "PATH=/usr/bin:/bin:/usr/sbin:/sbin");
    }
  }
}

// The staged bundle's folder swapped after Loam wrote the script down, before root runs it: for a
// copy of the same bundle (the same code, another folder), for a link to it, and the staging folder
// for a link to a folder only root may enter holding a bundle of the staged name. Root copies
// none of them: the step fails in the usual words with the old version whole in its place.
TEST_F(AdminBoundary, AStagedFolderSwappedBeforeTheScriptRunsIsNeverCopied) {
  const fs::path place = apps / "Tool.app";
  const fs::path staged = dir / "staged";
  const fs::path fresh = staged / "Tool.app";
  const fs::path vault = dir / "Vault";
  const struct {
    const char* name;
    std::function<void()> swap;
  } cases[] = {
      {"a copy of the same bundle",
       [&] {
         fs::rename(fresh, staged / "Checked.app");
         fs::copy(staged / "Checked.app", fresh, fs::copy_options::recursive);
       }},
      {"a link to a copy",
       [&] {
         fs::rename(fresh, staged / "Checked.app");
         fs::create_directory_symlink(staged / "Checked.app", fresh);
       }},
      {"the staging folder a link to root's folder",
       [&] {
         fs::rename(staged, dir / "staged.checked");
         fs::create_directory_symlink(vault, staged);
       }},
  };
  testing::add_codesign(tools);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& gone : {place, staged, dir / "staged.checked", vault}) fs::remove_all(gone);
    const auto old_files = file_tree(make_full_bundle(place, "com.example.tool", "1.0"));
    make_full_bundle(fresh, "com.example.tool", "2.0");
    testing::sign_bundle(fresh, {.team = "TEAM1"});
    // The same code, of root's.
    testing::sign_bundle(make_full_bundle(vault / "Tool.app", "com.example.tool", "2.0"), {.team = "TEAM1"});
    fs::permissions(vault, static_cast<fs::perms>(0700));
    for (const auto& entry : entries(staged)) own(entry, testing::ordinary_uid(), testing::ordinary_gid());
    const fs::path script = dir / "commit-admin.sh";
    ASSERT_TRUE(write_script(script, commit_script({{0, admin_step(place, fresh)}})));
    c.swap();
    for (const auto& entry : entries(staged)) own(entry, testing::ordinary_uid(), testing::ordinary_gid());
    const auto ran = util::run_process("/bin/sh", {script.string()});
    ASSERT_TRUE(ran.has_value()) << ran.error();
    expect_copy_failed(*ran, place, old_files);
    EXPECT_FALSE(fs::exists(temp_copy_path(place)));
  }
}

// A put-back root cannot make (what stands in the place is no copy of the application, so root
// leaves it be): the password is asked once; while the note and its place stay as they are it is
// not asked again, and the application's backups stay held; once the place changes it is asked
// again and the put-back goes through.
TEST_F(AdminBoundary, APutBackRootCouldNotMakeIsAskedForOnceUntilItsPlaceChanges) {
  const fs::path place = apps / "Tool.app";
  const auto step = noted_admin_step(place, dir / "unused.app");
  const auto old_files = file_tree(place);
  fs::rename(place, step.aside);
  testing::write_roots_record(place, {step.aside});
  write_file(place / "notes", "the administrator's");

  EXPECT_FALSE(settle_with_the_password(true).empty());
  EXPECT_EQ(read_file(place / "notes"), "the administrator's");
  EXPECT_EQ(file_tree(step.aside), old_files);
  EXPECT_TRUE(settle_with_the_password(true).empty()) << "asked again";
  recover_as_user();
  EXPECT_TRUE(settle_with_the_password(true).empty()) << "asked again after a start";
  EXPECT_EQ(held_bundle_ids(dirs.staging), (std::set<std::string>{"com.example.tool"}));

  fs::remove_all(place);
  EXPECT_FALSE(settle_with_the_password(true).empty());
  recover_as_user();
  expect_settled(place, old_files, old_files);
}

// Two administrators' steps for one place at once (two users of the Mac updating one application):
// the second never takes the first's temporary folder, held by the first while it lives, for one
// an earlier step left, so it never removes the first's copy, whether still there or already
// renamed into the place. The first waits once it has copied, the second before it first removes
// a file.
TEST_F(AdminBoundary, TwoStepsForOnePlaceAtOnceNeverTakeEachOthersFolder) {
  const fs::path place = apps / "Tool.app";
  make_full_bundle(place, "com.example.tool", "1.0");
  const fs::path first = make_full_bundle(dir / "staged1/Tool.app", "com.example.tool", "2.0");
  const fs::path second = make_full_bundle(dir / "staged2/Tool.app", "com.example.tool", "2.0");
  const std::string at = sh_quote(dir.path().string());
  write_file(tools.dir() / "perl-lib/TwoAtOnce.pm",
             "package TwoAtOnce; use Fcntl; my $first = sysopen(my $f, " + at + " . '/first-started', O_WRONLY | O_CREAT | "
             "O_EXCL) ? 1 : 0;\n"
             "sub hold { open(my $w, '>', " + at + " . \"/$_[0]\") and close($w); for (1 .. 6000) { last if -e " + at +
                 " . \"/$_[1]\"; select(undef, undef, undef, 0.01); } }\n"
             "BEGIN { *CORE::GLOBAL::system = sub { my $r = CORE::system(@_); hold('first-copied', 'first-go') if $first "
             "&& !$held++; $r };\n"
             "  *CORE::GLOBAL::unlink = sub { hold('second-removing', 'second-go') if !$first && !$removed++; "
             "CORE::unlink(@_) }; }\n1;\n");
  tools.add_script(tool::perl, "exec /usr/bin/perl -I " + sh_quote((tools.dir() / "perl-lib").string()) +
                                   " -MTwoAtOnce \"$@\"\n");
  const auto script = [&](const fs::path& fresh, const std::string& name) {
    const fs::path file = dir / name;
    EXPECT_TRUE(write_script(file, commit_script({{0, admin_step(place, fresh)}})));
    return file;
  };
  const auto run = [](const fs::path& file) { return util::run_process("/usr/bin/timeout", {"120", "/bin/sh", file.string()}); };
  const fs::path first_script = script(first, "first.sh");
  const fs::path second_script = script(second, "second.sh");

  auto ran_first = std::async(std::launch::async, run, first_script);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir / "first-copied"); }));
  auto ran_second = std::async(std::launch::async, run, second_script);
  EXPECT_TRUE(testing::eventually([&] {
    return fs::exists(dir / "second-removing") || ran_second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  write_file(dir / "first-go", "");
  const auto out_first = ran_first.get();
  write_file(dir / "second-go", "");
  const auto out_second = ran_second.get();
  ASSERT_TRUE(out_first.has_value() && out_second.has_value());
  EXPECT_EQ(out_first->out, "LOAM-OK 0\n") << out_first->err;
  EXPECT_EQ(file_tree(place), file_tree(first)) << out_second->out << out_second->err;
}

// A put-back root cannot make, asked for once: what changes elsewhere in the application folder
// (another application installed, updated or removed beside it, as every update there does) is no
// change of its place, and the password is not asked again.
TEST_F(AdminBoundary, APutBackRootCouldNotMakeIsNotAskedForAgainWhenOnlyItsNeighboursChange) {
  const fs::path place = apps / "Tool.app";
  const auto step = noted_admin_step(place, dir / "unused.app");
  fs::rename(place, step.aside);
  testing::write_roots_record(place, {step.aside});
  write_file(place / "notes", "the administrator's");

  EXPECT_FALSE(settle_with_the_password(true).empty());
  make_full_bundle(apps / "Other.app", "com.example.other", "1.0");
  EXPECT_TRUE(settle_with_the_password(true).empty()) << "asked again once another application came";
  fs::remove_all(apps / "Other.app");
  EXPECT_TRUE(settle_with_the_password(true).empty()) << "asked again once another application went";
  EXPECT_EQ(held_bundle_ids(dirs.staging), (std::set<std::string>{"com.example.tool"}));
}

// Root's own temporary folder, left by a step cut short with no note naming it (the user's
// recovery cannot remove it), goes with the next administrator's step for that place; a folder
// of root's alone holding anything else stays, and the step fails in the usual words.
TEST_F(AdminBoundary, RootsTemporaryFolderLeftBehindGoesWithTheNextStep) {
  const fs::path place = apps / "Tool.app";
  const fs::path temp = temp_copy_path(place);
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "root's temporary folder" : "another folder of root's alone");
    for (const auto& gone : {place, temp}) fs::remove_all(gone);
    const auto old_files = file_tree(make_full_bundle(place, "com.example.tool", "1.0"));
    make_full_bundle(temp / (ours ? "new.app" : "Data"), "com.example.tool", "1.5");
    fs::permissions(temp, static_cast<fs::perms>(0700));
    const auto left = file_tree(temp);
    recover_as_user();
    EXPECT_EQ(file_tree(temp), left) << "the user removed root's folder";

    const auto ran = run_admin_replace(place, fresh);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    if (ours) {
      EXPECT_EQ(ran->out, "LOAM-OK 0\n") << ran->err;
      EXPECT_EQ(file_tree(place), file_tree(fresh));
      EXPECT_FALSE(fs::exists(temp));
    } else {
      expect_copy_failed(*ran, place, old_files);
      EXPECT_EQ(file_tree(temp), left);
    }
  }
}

// A note a process of the user's wrote (any bundle id it likes) naming a place beside which it put
// another application's folder of root's, which the user cannot remove: in the aside copy's name
// or the new copy's, the place whole; or in the place, its Info.plist one the user cannot read,
// with the application aside. With the password root removes none of it: it reads itself which
// application each folder holds.
TEST_F(AdminBoundary, AForgedNoteNeverHasRootRemoveAnotherApplication) {
  const fs::path place = apps / "Tool.app";
  const fs::path other = apps / "Other.app";
  const struct {
    const char* name;
    fs::path at;             // where the user puts the other application's folder
    const char* bundle_id;   // the note's
    bool unreadable = false; // its Info.plist the user's processes cannot read
    testing::PlistForm form = testing::PlistForm::xml;
  } cases[] = {
      {"in the aside copy's name", old_copy_path(place, 1), "com.example.other"},
      {"in the aside copy's name, its Info.plist in binary form", old_copy_path(place, 1), "com.example.other", false,
       testing::PlistForm::binary},
      {"in the new copy's name", new_copy_path(place), "com.example.other"},
      {"in the place, the application aside", place, "com.example.tool", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps);
    fs::remove_all(home);
    fs::create_directories(dirs.staging);
    for (const auto& entry : entries(home)) own(entry, testing::ordinary_uid(), testing::ordinary_gid());
    make_full_bundle(place, "com.example.tool", "1.0");
    make_full_bundle(other, "com.example.other", "1.0");
    testing::make_bundle(other, "com.example.other", "1.0", c.form);
    if (c.unreadable) fs::permissions(other / "Contents/Info.plist", static_cast<fs::perms>(0600));
    own(apps, 0, testing::ordinary_gid());
    fs::permissions(apps, static_cast<fs::perms>(0775));
    const auto other_files = testing::files_under(other);
    ASSERT_EQ(as_user([&] {
                if (c.at == place) fs::rename(place, old_copy_path(place, 1));
                fs::rename(other, c.at);
                const std::string note = place.string() + '\0' + old_copy_path(place, 1).string() + '\0' + c.bundle_id;
                const bool noted = make_private_dir(dirs.recovery) &&
                                   write_private_file(dirs.recovery / "forged.app.place", note, 0600);
                return noted ? std::string() : std::string("not noted");
              }),
              "");

    settle_with_the_password(true);
    EXPECT_EQ(testing::files_lost(other_files, apps), std::vector<fs::path>{})
        << "root removed the other application's files";
  }
}

// Hidden siblings of a whole place, left where only root may remove them: with the password root
// removes the application's own copy left aside, and what a removal cut short left of it, where
// its record says it moved that folder, but never another application's folder standing in a
// sibling's name, nor a copy of the application no record of root's names.
TEST_F(AdminBoundary, SettlingRemovesOnlyTheApplicationsOwnSiblings) {
  const fs::path place = apps / "Tool.app";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;  // what stands in the aside copy's name
    bool removed;
    bool recorded = true;  // root's record names it
  } cases[] = {
      {"its own copy", [](const fs::path& at) { make_full_bundle(at, "com.example.tool", "1.0"); }, true},
      {"its own copy with its Info.plist left alone",
       [](const fs::path& at) { testing::make_bundle(at, "com.example.tool", "1.0"); }, true},
      {"its own copy with its Info.plist in binary form",
       [](const fs::path& at) { testing::make_bundle(at, "com.example.tool", "1.0", testing::PlistForm::binary); }, true},
      {"empty folders left of its own copy", [](const fs::path& at) { fs::create_directories(at / "Contents/MacOS"); },
       true},
      {"another application's folder", [](const fs::path& at) { make_full_bundle(at, "com.example.other", "3.0"); },
       false},
      {"a folder that is no bundle", [](const fs::path& at) { write_file(at / "Data/records", "records"); }, false},
      {"its own copy, no record of root's naming it",
       [](const fs::path& at) { make_full_bundle(at, "com.example.tool", "1.0"); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps);
    fs::remove_all(home);
    fs::create_directories(dirs.staging);
    const auto step = noted_admin_step(place, dir / "unused.app");
    c.make(step.aside);
    if (c.recorded) testing::write_roots_record(place, {step.aside});
    const auto there = file_tree(step.aside);
    settle_with_the_password(true);
    recover_as_user();
    EXPECT_EQ(fs::exists(step.aside), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(file_tree(step.aside), there);
    }
    EXPECT_TRUE(is_whole_bundle(place));
  }
}


// A second name the user gave the old copy's root-owned set-id helper (a Mac lets anyone link
// another's file into a folder of their own; here the super-user makes it for the user): once root
// removes the old copy, as the update's last action or as it settles what a cut left, that name
// keeps the file without its set-id bit.
TEST_F(AdminBoundary, ALinkToTheOldSetIdHelperLosesItsBitWithTheOldCopy) {
  const fs::path place = apps / "Tool.app";
  const fs::path link = home / "helper";
  testing::add_codesign(tools);
  const auto with_helper = [](const fs::path& bundle, const std::string& version) {
    make_full_bundle(bundle, "com.example.tool", version);
    write_file(bundle / "Contents/MacOS/helper", "helper of " + version);
    testing::sign_bundle(bundle, {.team = "TEAM1"});
    fs::permissions(bundle / "Contents/MacOS/helper", static_cast<fs::perms>(04755));
    return bundle;
  };
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "removed as root settles a cut after the copy went in" : "removed by the update");
    fs::remove_all(apps);
    fs::remove_all(home);
    fs::create_directories(dirs.staging);
    const auto step = noted_admin_step(place, with_helper(dir / "staged/Tool.app", "2.0"));
    with_helper(place, "1.0");
    fs::create_hard_link(place / "Contents/MacOS/helper", link);
    if (cut) {
      fs::rename(place, step.aside);
      fs::copy(step.new_bundle, place, fs::copy_options::recursive);
      testing::write_roots_record(place, {step.aside});
      recover_as_user();
      EXPECT_FALSE(settle_with_the_password(true).empty());
    } else {
      const auto ran = run_admin_replace(place, step.new_bundle);
      ASSERT_TRUE(ran.has_value()) << ran.error();
      EXPECT_EQ(ran->out, "LOAM-OK 0\n") << ran->err;
    }
    EXPECT_FALSE(fs::exists(step.aside));
    EXPECT_EQ(read_file(link), "helper of 1.0");
    EXPECT_EQ(status_of(link).st_mode & 07777, 0755u);
  }
}

// A second name of another set-id program of root's (a system one) put in a folder of the old copy
// its group may write (a Mac lets anyone link another's file; here the super-user makes it for
// the user): root removes that name with the old copy, but the program keeps its bits, as root
// clears them only from files the copy's owner alone could have put there.
TEST_F(AdminBoundary, RemovingTheOldCopyTakesNoBitFromAProgramLinkedIntoIt) {
  const fs::path place = apps / "Tool.app";
  const fs::path system_program = write_file(dir / "system/sudo", "the system's program");
  fs::permissions(system_program, static_cast<fs::perms>(04755));
  make_full_bundle(place, "com.example.tool", "1.0");
  own(place / "Contents/Resources", 0, testing::ordinary_gid());
  fs::permissions(place / "Contents/Resources", static_cast<fs::perms>(0775));
  fs::create_hard_link(system_program, place / "Contents/Resources/sudo");
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");

  const auto ran = run_admin_replace(place, fresh);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->out, "LOAM-OK 0\n") << ran->err;
  EXPECT_FALSE(fs::exists(old_copy_path(place, 1)));
  EXPECT_EQ(status_of(system_program).st_mode & 07777, 04755u);
}

// A file of the installed copy its group may write (root:admin 0664 as some installers leave a
// seal, 0775 a main program), rewritten in place by a process of the user's: it names no
// developer, so no set-id bit passes to the new copy, neither to the developer's helper nor to the
// user's program offered as the update and signed by the team the user wrote in. A set-id helper
// its group may write passes no set-id bit either.
TEST_F(AdminBoundary, AFileOfTheInstalledCopyItsGroupCanWriteNamesNoDeveloper) {
  const fs::path place = apps / "Tool.app";
  const fs::path fresh = dir / "staged/Tool.app";
  const struct {
    const char* name;
    const char* file;
    mode_t mode;
    const char* written;  // by the user, when anything
    const char* team;     // of the bundle offered as the update
  } cases[] = {
      {"the seal", "Contents/_CodeSignature/CodeResources", 0664, "cdhash=00\nteam=EVILTEAM\n", "EVILTEAM"},
      {"the main program", "Contents/MacOS/App", 0775, "#!/bin/sh\necho the user's\n", "TEAM1"},
      {"the set-id helper", "Contents/MacOS/helper", 04775, nullptr, "TEAM1"},
  };
  testing::add_codesign(tools);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_copy_open_to_group(place, c.file, static_cast<fs::perms>(c.mode), fresh, c.team, "new helper");
    fs::permissions(fresh / "Contents/MacOS/helper", static_cast<fs::perms>(04755));
    if (c.written != nullptr) {
      as_user([&] {
        std::ofstream(place / c.file, std::ios::trunc) << c.written;
        return std::string();
      });
      ASSERT_EQ(read_file(place / c.file), c.written);
    }

    const auto ran = run_admin_replace(place, fresh);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(ran->out, "LOAM-OK 0\n") << ran->err;
    for (const auto& entry : entries(place)) {
      EXPECT_EQ(status_of(entry).st_mode & 06000, 0u) << entry << "\n" << ran->err;
    }
  }
}

// A copy of root's open to the admin group, as some installer packages leave one (folders
// root:admin 0775, files 0664, programs 0775): the update Loam verified goes in and keeps that
// owner and group.
TEST_F(AdminBoundary, ACopyOpenToTheAdminGroupIsUpdated) {
  const fs::path place = apps / "Tool.app";
  testing::add_codesign(tools);
  make_full_bundle(place, "com.example.tool", "1.0");
  testing::sign_bundle(place, {.team = "TEAM1"});
  for (const auto& entry : entries(place)) {
    own(entry, 0, testing::ordinary_gid());
    const bool program = entry.parent_path().filename() == "MacOS";
    fs::permissions(entry, static_cast<fs::perms>(fs::is_directory(entry) || program ? 0775 : 0664));
  }
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
  testing::sign_bundle(fresh, {.team = "TEAM1"});

  const auto ran = run_admin_replace(place, fresh);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->out, "LOAM-OK 0\n") << ran->err;
  EXPECT_EQ(file_tree(place), file_tree(fresh));
  for (const auto& entry : entries(place)) {
    EXPECT_EQ(status_of(entry).st_uid, 0u) << entry;
    EXPECT_EQ(status_of(entry).st_gid, testing::ordinary_gid()) << entry;
  }
}

// The administrator's own second copy of the application ("Tool 1.0.app", kept on purpose) renamed
// by a process of the user's to the place's aside name, with a note naming it, the place whole or
// renamed away too (the folder then closed to the user, so only root could move it): no record of
// root's says root moved that copy aside, so with the password root never removes it; into the
// empty place it goes whole, as that removes nothing.
TEST_F(AdminBoundary, ACopyRootNeverMovedIsNeverRemoved) {
  const fs::path place = apps / "Tool.app";
  const fs::path kept = apps / "Tool 1.0.app";
  for (const bool place_away : {false, true}) {
    SCOPED_TRACE(place_away ? "the place renamed away" : "the place whole");
    fs::remove_all(apps);
    fs::remove_all(home);
    fs::create_directories(dirs.staging);
    for (const auto& entry : entries(home)) own(entry, testing::ordinary_uid(), testing::ordinary_gid());
    make_full_bundle(place, "com.example.tool", "1.1");
    make_full_bundle(kept, "com.example.tool", "1.0");
    own(apps, 0, testing::ordinary_gid());
    fs::permissions(apps, static_cast<fs::perms>(0775));
    const auto kept_files = file_tree(kept);
    ASSERT_EQ(as_user([&] {
                if (place_away) fs::rename(place, apps / "Elsewhere.app");
                fs::rename(kept, old_copy_path(place, 1));
                const std::string note = place.string() + '\0' + old_copy_path(place, 1).string() + '\0' + "com.example.tool";
                const bool noted = make_private_dir(dirs.recovery) &&
                                   write_private_file(dirs.recovery / "forged.app.place", note, 0600);
                return noted ? std::string() : std::string("not noted");
              }),
              "");
    if (place_away) fs::permissions(apps, static_cast<fs::perms>(0755));

    settle_with_the_password(true);
    EXPECT_EQ(file_tree(place_away ? place : old_copy_path(place, 1)), kept_files);
    EXPECT_EQ(fs::exists(old_copy_path(place, 1)), !place_away);
  }
}

// A folder of root's whose Info.plist names no bundle id (no copy root's removals leave: they take
// the Info.plist last) put by a process of the user's at the aside copy's name with a note, or
// into the place emptied by a cut with root's copy aside (the folder then closed to the user, so
// only root could move it): root removes none of it.
TEST_F(AdminBoundary, AFolderNamingNoBundleIdIsNeverWhatACutLeft) {
  const fs::path place = apps / "Tool.app";
  const fs::path data = apps / "Data.app";
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in the place" : "at the aside copy's name");
    fs::remove_all(apps);
    fs::remove_all(home);
    fs::create_directories(dirs.staging);
    const auto step = noted_admin_step(place, dir / "unused.app");
    testing::make_bundle(data, {{"CFBundleName", "Data"}});
    write_file(data / "Contents/Resources/records", "the administrator's records");
    own(apps, 0, testing::ordinary_gid());
    fs::permissions(apps, static_cast<fs::perms>(0775));
    if (in_place) {
      fs::rename(place, step.aside);
      testing::write_roots_record(place, {step.aside});
    }
    const auto data_files = testing::files_under(data);
    as_user([&] {
      fs::rename(data, in_place ? place : step.aside);
      return std::string();
    });
    fs::permissions(apps, static_cast<fs::perms>(0755));

    recover_as_user();
    settle_with_the_password(true);
    EXPECT_EQ(testing::files_lost(data_files, apps), std::vector<fs::path>{});
  }
}

// An installed copy with more programs in Contents/MacOS than a Mac's processes start with
// descriptors (256): root holds open only the files it reads its signature from, and the update
// goes in.
TEST_F(AdminBoundary, ACopyWithMoreProgramsThanRootsDescriptorsIsUpdated) {
  const fs::path place = apps / "Tool.app";
  testing::add_codesign(tools);
  make_full_bundle(place, "com.example.tool", "1.0");
  for (int n = 0; n < 300; ++n) write_file(place / "Contents/MacOS" / ("tool-" + std::to_string(n)), "a program");
  testing::sign_bundle(place, {.team = "TEAM1"});
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
  testing::sign_bundle(fresh, {.team = "TEAM1"});
  const fs::path script = dir / "commit-admin.sh";
  ASSERT_TRUE(write_script(script, commit_script({{0, admin_step(place, fresh)}})));

  const auto ran = util::run_process("/usr/bin/timeout",
                                     {"120", "/bin/sh", "-c", "ulimit -n 256 && exec /bin/sh " + sh_quote(script.string())});
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->out, "LOAM-OK 0\n") << ran->err;
  EXPECT_EQ(file_tree(place), file_tree(fresh));
}

// A copy whose Info.plist is not the one Loam checked: root runs nothing on it (no codesign) and
// the step fails in the usual words with the old version in its place.
TEST_F(AdminBoundary, RootRunsNothingOnACopyWhoseInfoPlistIsNotTheOneLoamChecked) {
  const fs::path place = apps / "Tool.app";
  testing::add_codesign(tools);
  const auto old_files = file_tree(make_full_bundle(place, "com.example.tool", "1.0"));
  const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
  testing::sign_bundle(fresh, {.team = "TEAM1"});
  auto step = admin_step(place, fresh);
  write_file(fresh / "Contents/Info.plist", read_file(fresh / "Contents/Info.plist") + "\n");
  const fs::path script = dir / "commit-admin.sh";
  ASSERT_TRUE(write_script(script, commit_script({{0, step}})));

  const auto ran = util::run_process("/bin/sh", {script.string()});
  ASSERT_TRUE(ran.has_value()) << ran.error();
  expect_copy_failed(*ran, place, old_files);
  for (const auto& call : tools.calls(tool::codesign)) {
    EXPECT_NE(call.back(), "new.app") << "codesign ran on the copy";
  }
}


// A file of the administrator's in root's temporary folder for a place (root rightly leaves the
// folder be, so every update of that application fails): the first run the user starts asks for the
// password once, for its update; later runs, the folder as it was, fail the update in the same words
// without asking, and one note of that place stays.
TEST_F(AdminBoundary, AForeignFileInRootsTemporaryFolderIsAskedForOnceWithOneNote) {
  const fs::path place = apps / "Tool.app";
  const fs::path temp = temp_copy_path(place);
  testing::add_codesign(tools);
  const auto old_files = file_tree(make_full_bundle(place, "com.example.tool", "1.0"));
  write_file(temp / "the administrator's", "kept");
  fs::permissions(temp, static_cast<fs::perms>(0700));
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::remove_all(dir / "staged");
    const fs::path fresh = make_full_bundle(dir / "staged/Tool.app", "com.example.tool", "2.0");
    testing::sign_bundle(fresh, {.team = "TEAM1"});
    for (const auto& entry : entries(dir / "staged")) own(entry, testing::ordinary_uid(), testing::ordinary_gid());
    const auto [prompts, out] = answering_every_prompt([&] {
      // As a run the user started: recovery, what needs the password, then the update.
      recover(dirs.staging, dirs.backups, {apps});
      settle_as_admin(dirs.staging, "Loam needs your password.", {apps});
      EXPECT_TRUE(make_private_dir(dirs.staging));
      auto step = replace_in_place(dirs.staging, fresh, place, "aside-0", true);
      step.identity = code_identity(fresh);
      step.installed_id = file_id(place);
      const auto ran = run_steps(dirs.staging / "commit-admin.sh", {{0, step}}, "Loam needs your password.");
      return ran ? *ran : ran.error();
    });
    EXPECT_EQ(read_script_results(out), (std::vector<ScriptResult>{{0, std::string(kCopyFailed)}})) << out;
    EXPECT_EQ(prompts, run == 1 ? 1 : 0);
    EXPECT_EQ(notes_in(dirs.recovery).size(), 1u);
    EXPECT_EQ(file_tree(place), old_files);
    EXPECT_EQ(read_file(temp / "the administrator's"), "kept");
  }
}

}  // namespace
}  // namespace loam_core::update
