#include "core/update/recovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/backups.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/update/job.hpp"
#include "core/util/process.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;
using testing::file_tree;
using testing::make_full_bundle;
using testing::TempDir;
using testing::write_file;

// What a killed install can leave in the application's place.
enum class Place { missing, empty_folder, partial_new, whole_new, whole_old_never_moved, old_remnant };
// Where the old version waits: nowhere, whole aside, or partly copied there (a move to another
// volume cut during its copy).
enum class Aside { none, whole, partial };

struct Crash {
  const char* name;
  Place place;
  Aside aside;
  bool half_copy;    // a half-written hidden new copy beside the place
  const char* want;  // the version whole in the place afterwards
};

// An application A 1.0 being replaced by 2.0 when the power went: its backup, its note, and
// whatever the step had done so far.
class Recovery : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path apps = dir / "Applications";
  fs::path place = apps / "A.app";
  fs::path staging = dir / "staging";
  fs::path backups = dir / "Backups";
  fs::path aside = staging / "aside-0.app";
  fs::path fresh = dir / "fresh/A.app";
  std::map<std::string, std::string> old_files;
  std::map<std::string, std::string> new_files;

  Recovery() {
    make_full_bundle(backups / "com.example.a/1.0/A.app", "com.example.a", "1.0");
    old_files = file_tree(backups / "com.example.a/1.0/A.app");
    new_files = file_tree(make_full_bundle(fresh, "com.example.a", "2.0"));
    fs::create_directories(apps);
    fs::create_directories(staging / "0/unpacked");
  }

  void arrange(const Crash& c) {
    EXPECT_TRUE(note_place(aside, place));
    if (c.aside != Aside::none) fs::copy(backups / "com.example.a/1.0/A.app", aside, fs::copy_options::recursive);
    if (c.aside == Aside::partial) fs::remove_all(aside / "Contents/Resources");
    switch (c.place) {
      case Place::missing: break;
      case Place::empty_folder: fs::create_directories(place); break;
      case Place::partial_new:
        testing::make_bundle(place, {{"CFBundleIdentifier", "com.example.a"},
                                     {"CFBundleShortVersionString", "2.0"},
                                     {"CFBundleExecutable", "App"}});
        break;
      case Place::whole_new: fs::copy(fresh, place, fs::copy_options::recursive); break;
      case Place::whole_old_never_moved:
        fs::copy(backups / "com.example.a/1.0/A.app", place, fs::copy_options::recursive);
        break;
      case Place::old_remnant:
        // What a move to another volume, cut while deleting, leaves: Info.plist and the executable.
        fs::copy(backups / "com.example.a/1.0/A.app", place, fs::copy_options::recursive);
        fs::remove_all(place / "Contents/Resources");
        break;
    }
    if (c.half_copy) write_file(new_copy_path(place) / "Contents/Info.plist", "<?xml");
  }
};

TEST_F(Recovery, EveryPostKillStateEndsWithAWholeVersionInPlace) {
  const Crash crashes[] = {
      {"place missing", Place::missing, Aside::whole, true, "1.0"},
      {"place an empty folder", Place::empty_folder, Aside::whole, false, "1.0"},
      {"partial bundle with the new Info.plist and no executable", Place::partial_new, Aside::whole, false, "1.0"},
      {"new version whole, aside left", Place::whole_new, Aside::whole, false, "2.0"},
      {"killed while copying beside the place", Place::whole_old_never_moved, Aside::none, true, "1.0"},
      // The new copy still beside the place: its rename never happened, whatever the place looks like.
      {"a move aside across volumes cut while deleting", Place::old_remnant, Aside::whole, true, "1.0"},
      {"a move aside across volumes cut while copying", Place::whole_old_never_moved, Aside::partial, true, "1.0"},
  };
  for (const auto& c : crashes) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps);
    fs::remove_all(staging);
    fs::create_directories(apps);
    fs::create_directories(staging / "0/unpacked");
    arrange(c);
    // A backup copy cut short by the same crash.
    write_file(backups / "com.example.a/2.0/.A.app.partial/Contents/Info.plist", "<?x");

    recover(staging, backups, {apps});

    EXPECT_EQ(file_tree(place), std::string(c.want) == "1.0" ? old_files : new_files);
    EXPECT_FALSE(fs::exists(fs::symlink_status(new_copy_path(place))));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(backups / "com.example.a/2.0"));
    const auto kept = list_backups(backups);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].newest);
    EXPECT_EQ(file_tree(kept[0].path), old_files);
  }
}

TEST_F(Recovery, AnAsideCopyThatCannotGoBackIsKeptAndHoldsItsBackups) {
  const fs::path lost = dir / "Gone/A.app";  // its folder is gone, so nothing can be renamed there
  ASSERT_TRUE(note_place(aside, lost));
  EXPECT_TRUE(held_bundle_ids(staging).empty()) << "nothing was moved yet";
  fs::copy(backups / "com.example.a/1.0/A.app", aside, fs::copy_options::recursive);

  recover(staging, backups, {apps});
  EXPECT_EQ(file_tree(aside), old_files);
  EXPECT_FALSE(fs::exists(staging / "0"));
  EXPECT_EQ(held_bundle_ids(staging), (std::set<std::string>{"com.example.a"}));

  // Once its place can take it again, the next recovery puts it back.
  fs::create_directories(lost.parent_path());
  recover(staging, backups, {apps});
  EXPECT_EQ(file_tree(lost), old_files);
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(Recovery, AnAsideBesideThePlaceIsSettledFromItsNoteInStaging) {
  // The application's volume is not the staging folder's: the old copy waited beside it.
  const fs::path beside = apps / ".A.app.loam-old";
  fs::copy(backups / "com.example.a/1.0/A.app", beside, fs::copy_options::recursive);
  ASSERT_TRUE(note_place(beside, place, staging / "aside-0.app.place"));
  EXPECT_EQ(held_bundle_ids(staging), (std::set<std::string>{"com.example.a"}));

  recover(staging, backups, {apps});
  EXPECT_EQ(file_tree(place), old_files);
  EXPECT_FALSE(fs::exists(beside));
  EXPECT_FALSE(fs::exists(staging));
}

TEST(ReplaceInPlace, TheAsideWaitsBesideThePlaceAndItsNoteInTheSupportFolder) {
  TempDir dir;
  const Dirs dirs = Dirs::for_home(dir.path());
  fs::create_directories(dirs.staging);
  const fs::path place = dir / "Applications/A.app";
  // An aside kept from an earlier run is never reused.
  fs::create_directories(dir / "Applications/.A.app.loam-old");

  const auto user = replace_in_place(dirs.staging, "/new/A.app", place, "aside-3");
  EXPECT_EQ(user.aside, dir / "Applications/.A.app.loam-old-2");
  EXPECT_EQ(user.note, dirs.recovery / "aside-3.app.place");
  EXPECT_FALSE(user.admin);

  const auto admin = replace_in_place(dirs.staging, "/new/A.app", place, "aside-3", true);
  EXPECT_EQ(admin.aside, user.aside);
  EXPECT_TRUE(admin.admin);

  // Outside a home's caches the notes stay in the folder given.
  EXPECT_EQ(replace_in_place(dir / "staging", "/new/A.app", place, "aside-3").note, dir / "staging/aside-3.app.place");

}

TEST_F(Recovery, TheSelfUpdateSwapIsSettledToo) {
  // swap.sh was killed between its two renames: Loam's place is empty, the old Loam waits as
  // previous.app beside the new one in the self-update folder.
  const fs::path job = dir / "self-update/0";
  const fs::path previous = job / "previous.app";
  fs::create_directories(job / "unpacked");
  fs::copy(backups / "com.example.a/1.0/A.app", previous, fs::copy_options::recursive);
  ASSERT_TRUE(note_place(previous, place));
  EXPECT_EQ(held_bundle_ids(staging), (std::set<std::string>{"com.example.a"}));

  recover(staging, backups, {apps});
  EXPECT_EQ(file_tree(place), old_files);
  EXPECT_FALSE(fs::exists(previous));
  // Nothing of the self-update is needed any more.
  EXPECT_FALSE(fs::exists(dir / "self-update"));
}

// A home whose caches may be cleaned and whose Applications folder is on a volume that may be
// unplugged: A 1.0 being replaced by 2.0 when the power went, with its note in the support folder.
class NotesInSupport : public ::testing::Test {
 protected:
  TempDir dir;
  Dirs dirs = Dirs::for_home(dir.path());
  fs::path volume = dir / "Volume";
  fs::path apps = volume / "Applications";
  fs::path place = apps / "A.app";
  fs::path aside = apps / ".A.app.loam-old";
  std::map<std::string, std::string> old_files;
  std::map<std::string, std::string> new_files;

  NotesInSupport() {
    old_files = file_tree(make_full_bundle(dirs.backups / "com.example.a/1.0/A.app", "com.example.a", "1.0"));
    new_files = file_tree(make_full_bundle(dir / "fresh/A.app", "com.example.a", "2.0"));
    fs::create_directories(apps);
    fs::create_directories(dirs.staging);
  }

  void noted() {
    const auto step = replace_in_place(dirs.staging, dir / "fresh/A.app", place, "aside-0");
    ASSERT_EQ(step.aside, aside);
    ASSERT_TRUE(note_places({{0, step}}));
  }
  void put(const fs::path& path, const std::string& version) {
    fs::copy(version == "1.0" ? dirs.backups / "com.example.a/1.0/A.app" : dir / "fresh/A.app", path,
             fs::copy_options::recursive);
  }
  void expect_whole(const std::map<std::string, std::string>& want) {
    EXPECT_EQ(file_tree(place), want);
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1) << "a sibling is left";
    EXPECT_TRUE(held_bundle_ids(dirs.staging).empty());
    EXPECT_TRUE(!fs::exists(dirs.recovery) || fs::is_empty(dirs.recovery));
    const auto kept = list_backups(dirs.backups);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(file_tree(kept[0].path), old_files);
  }
};

TEST_F(NotesInSupport, TheCachesCleanedAfterACutStillEndWhole) {
  const struct {
    const char* name;
    bool note;      // its note in the support folder; none when an older Loam's note went with the caches
    const char* at_place;  // "" for nothing
    const char* aside;
    const char* new_copy;
    const char* want;
  } cases[] = {
      {"cut between the renames", true, "", "1.0", "2.0", "1.0"},
      {"cut after the second rename", true, "2.0", "1.0", "", "2.0"},
      {"an aside with no note, the place empty", false, "", "1.0", "", "1.0"},
      {"an aside with no note, the new copy still beside", false, "", "1.0", "2.0", "1.0"},
      {"an aside with no note beside the finished place", false, "2.0", "1.0", "", "2.0"},
      {"a new copy with no note beside the old version", false, "1.0", "", "2.0", "1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps);
    fs::remove_all(dirs.recovery);
    fs::create_directories(apps);
    fs::create_directories(dirs.staging);
    put(place, "1.0");
    if (c.note) noted();
    fs::remove_all(place);
    if (*c.aside != '\0') put(aside, c.aside);
    if (*c.at_place != '\0') put(place, c.at_place);
    if (*c.new_copy != '\0') put(new_copy_path(place), c.new_copy);
    // Everything in the caches is gone.
    fs::remove_all(dirs.staging.parent_path());

    recover(dirs.staging, dirs.backups, {apps});
    expect_whole(std::string(c.want) == "1.0" ? old_files : new_files);
  }
}

// A note cut short as it was written (its temporary name), and what Loam recorded of a note
// already gone: the next recovery removes both, and nothing else of the notes folder.
TEST_F(NotesInSupport, WhatACutLeftOfANoteGoesWithTheNextRecovery) {
  put(place, "1.0");
  noted();
  const fs::path note = notes_dir(dirs.staging) / "aside-0.app.place";
  fs::rename(place, aside);  // cut between the renames: the note stays until the aside is back
  const auto temporary = write_file(notes_dir(dirs.staging) / "aside-1.app.place.tmp", "cut");
  const auto orphan = write_file(notes_dir(dirs.staging) / "gone.app.place.tried", "-\n");
  const auto tried = write_file(note.string() + ".tried", "-\n");

  recover(dirs.staging, dirs.backups, {apps});
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_FALSE(fs::exists(orphan));
  expect_whole(old_files);
  EXPECT_FALSE(fs::exists(tried)) << "kept after its note went";
}

TEST_F(NotesInSupport, ANoteWaitsForItsVolumeAndHoldsTheBackups) {
  put(place, "1.0");
  noted();
  fs::rename(place, aside);  // cut between the renames
  const fs::path unplugged = dir / "Unplugged";
  fs::rename(volume, unplugged);

  recover(dirs.staging, dirs.backups, {apps});
  EXPECT_EQ(held_bundle_ids(dirs.staging), (std::set<std::string>{"com.example.a"}));
  EXPECT_FALSE(fs::is_empty(dirs.recovery));

  fs::rename(unplugged, volume);
  recover(dirs.staging, dirs.backups, {apps});
  expect_whole(old_files);
}

// Where the user cannot change the place's folder, the put-back waits for the administrator's
// rights, which a run the user starts asks for. An immutable folder stands in for one the user
// cannot write; the stand-in prompt lifts that, as the administrator's rights would.
TEST_F(NotesInSupport, APutBackThatNeedsTheAdministratorWaitsForThePrompt) {
  testing::FakeTools tools;
  const auto chattr = [&](const char* flag) {
    const auto ran = util::run_process("/usr/bin/chattr", {flag, apps.string()});
    return ran && ran->status.success();
  };
  if (!chattr("+i") || !chattr("-i")) {
    GTEST_SKIP() << "this volume cannot make a folder immutable";
  }
  testing::add_osascript(tools);
  const auto prompt = tools.dir() / "osascript-prompt";
  fs::copy_file(util::tool_path(util::tool::osascript), prompt);
  tools.add_script(util::tool::osascript,
                   "/usr/bin/chattr -i " + testing::sh_quote(apps.string()) + "\nexec " + testing::sh_quote(prompt.string()) + " \"$@\"\n");
  const struct {
    const char* name;
    bool aside;  // else the place was gone before the step and only the new copy is whole
    const char* want;
  } cases[] = {{"cut between the renames", true, "1.0"}, {"only the new copy is whole", false, "2.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tools.dir() / "osascript.prompts");
    put(place, "1.0");
    noted();
    if (c.aside) fs::rename(place, aside);
    else fs::remove_all(place);
    put(new_copy_path(place), "2.0");
    ASSERT_TRUE(chattr("+i"));

    recover(dirs.staging, dirs.backups, {apps});
    EXPECT_TRUE(fs::exists(c.aside ? aside : new_copy_path(place)));
    EXPECT_EQ(held_bundle_ids(dirs.staging), (std::set<std::string>{"com.example.a"}));

    settle_as_admin(dirs.staging, "Loam needs your password.", {apps});
    (void)chattr("-i");
    EXPECT_EQ(testing::osascript_prompts(tools), std::vector<std::string>{"Loam needs your password."});
    expect_whole(std::string(c.want) == "1.0" ? old_files : new_files);
    // Nothing is left to ask for.
    settle_as_admin(dirs.staging, "Loam needs your password.", {apps});
    EXPECT_EQ(testing::osascript_prompts(tools).size(), 1u);
    fs::remove_all(place);
  }
}

// A broken place that holds at least as many entries as the whole aside copy, with a new copy cut
// short beside it: nothing whole can go in, and the whole aside copy, the last one, stays with its
// note, holding the application's backups.
TEST_F(NotesInSupport, AWholeCopyBesideABrokenPlaceStays) {
  put(place, "1.0");
  noted();
  fs::rename(place, aside);
  put(place, "2.0");
  fs::remove(place / "Contents/MacOS/App");
  for (int i = 0; i < 8; ++i) write_file(place / ("Contents/Resources/extra-" + std::to_string(i)), "");
  put(new_copy_path(place), "2.0");
  fs::remove_all(new_copy_path(place) / "Contents/MacOS");

  recover(dirs.staging, dirs.backups, {apps});
  EXPECT_EQ(file_tree(aside), old_files);
  EXPECT_FALSE(is_whole_bundle(place));
  EXPECT_EQ(held_bundle_ids(dirs.staging), (std::set<std::string>{"com.example.a"}));
}

// Cut after the second rename, the old version's set-uid helper named by a hard link elsewhere too:
// recovery removes the aside copy, and the link keeps no set-id bit.
TEST_F(NotesInSupport, AnAsideCopyGoesWithItsSetIdBitsFirst) {
  put(place, "1.0");
  noted();
  fs::rename(place, aside);
  put(place, "2.0");
  const auto helper = write_file(aside / "Contents/MacOS/helper", "old helper");
  fs::permissions(helper, static_cast<fs::perms>(06755));
  const auto linked = dir / "linked-helper";
  ASSERT_EQ(::link(helper.c_str(), linked.c_str()), 0);

  recover(dirs.staging, dirs.backups, {apps});
  expect_whole(new_files);
  EXPECT_EQ(fs::status(linked).permissions(), static_cast<fs::perms>(0755));
}

// A whole bundle in the place, an aside copy cut short that holds more entries, and a new copy cut
// short: the place keeps its whole bundle, which no volume that cannot exchange would lose to the
// aside copy, and what is cut short goes.
TEST_F(NotesInSupport, AnAsideCopyCutShortNeverTakesTheWholePlace) {
  put(place, "1.0");
  noted();
  put(aside, "1.0");
  fs::remove_all(aside / "Contents/MacOS");
  for (int i = 0; i < 8; ++i) write_file(aside / ("Contents/Resources/extra-" + std::to_string(i)), "");
  put(new_copy_path(place), "2.0");
  fs::remove_all(new_copy_path(place) / "Contents/MacOS");

  recover(dirs.staging, dirs.backups, {apps});
  expect_whole(old_files);
}

// Every state a cut, a cleaned folder or a lost note can leave: whatever was whole before, a whole
// bundle stands in the place after, with nothing beside it, never one inside another.
TEST_F(NotesInSupport, NoStateLosesTheLastWholeCopyOrNestsOne) {
  enum Copy { none, old_whole, old_cut, new_whole, new_cut, empty_folder };
  const char* copy_names[] = {"nothing", "1.0", "1.0 cut short", "2.0", "2.0 cut short", "an empty folder"};
  enum Note { in_support, in_staging, lost };
  const char* note_names[] = {"its note in the support folder", "its note in staging", "no note"};
  const auto make = [&](const fs::path& at, Copy copy) {
    if (copy == empty_folder) fs::create_directories(at);
    if (copy == none || copy == empty_folder) return;
    put(at, copy == old_whole || copy == old_cut ? "1.0" : "2.0");
    if (copy == old_cut || copy == new_cut) fs::remove_all(at / "Contents/MacOS");
  };
  for (const Copy at_place : {none, old_whole, old_cut, new_whole, new_cut, empty_folder}) {
    for (const Copy at_aside : {none, old_whole, old_cut}) {
      for (const Copy new_copy : {none, new_whole, new_cut}) {
        for (const Note note : {in_support, in_staging, lost}) {
          if (at_place != none && at_place != empty_folder && at_aside == old_whole) continue;  // two old copies
          const bool any_whole = at_place == old_whole || at_place == new_whole || at_aside == old_whole ||
                                 new_copy == new_whole;
          if (!any_whole) continue;
          SCOPED_TRACE(std::string("place: ") + copy_names[at_place] + ", aside: " + copy_names[at_aside] +
                       ", new copy: " + copy_names[new_copy] + ", " + note_names[note]);
          fs::remove_all(apps);
          fs::remove_all(dirs.recovery);
          fs::remove_all(dirs.staging.parent_path());
          fs::create_directories(apps);
          fs::create_directories(dirs.staging);
          put(place, "1.0");
          if (note == in_support) noted();
          if (note == in_staging) {
            ASSERT_TRUE(note_place(aside, place, dirs.staging / "aside-0.app.place"));
          }
          fs::remove_all(place);
          make(place, at_place);
          make(aside, at_aside);
          make(new_copy_path(place), new_copy);

          recover(dirs.staging, dirs.backups, {apps});
          const auto tree = file_tree(place);
          EXPECT_TRUE(tree == old_files || tree == new_files) << tree.size() << " files in the place";
          EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1) << "a sibling is left";
          EXPECT_TRUE(held_bundle_ids(dirs.staging).empty());
          EXPECT_EQ(list_backups(dirs.backups).size(), 1u);
        }
      }
    }
  }
}

TEST(WholeBundle, NeedsItsInfoPlistAndTheExecutableItNames) {
  TempDir dir;
  EXPECT_TRUE(is_whole_bundle(make_full_bundle(dir / "A.app", "com.example.a", "1.0")));
  EXPECT_TRUE(is_whole_bundle(testing::make_bundle(dir / "NoExecutableNamed.app", "com.example.b", "1.0")));
  fs::remove(dir / "A.app/Contents/MacOS/App");
  EXPECT_FALSE(is_whole_bundle(dir / "A.app"));
  write_file(dir / "Cut.app/Contents/Info.plist", "<?xml version=\"1.0\"?><plist><dict><key>CFBund");
  EXPECT_FALSE(is_whole_bundle(dir / "Cut.app"));
  EXPECT_FALSE(is_whole_bundle(dir / "Missing.app"));
  EXPECT_FALSE(is_whole_bundle(make_full_bundle(dir / ".A.app.loam-new", "com.example.a", "1.0")));
  EXPECT_EQ(new_copy_path("/Applications/Bob's App.app"), fs::path("/Applications/.Bob's App.app.loam-new"));
}

}  // namespace
}  // namespace loam_core::update
