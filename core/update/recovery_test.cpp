#include "core/update/recovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/backups.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/temp_dir.hpp"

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

    recover(staging, backups);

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

  recover(staging, backups);
  EXPECT_EQ(file_tree(aside), old_files);
  EXPECT_FALSE(fs::exists(staging / "0"));
  EXPECT_EQ(held_bundle_ids(staging), (std::set<std::string>{"com.example.a"}));

  // Once its place can take it again, the next recovery puts it back.
  fs::create_directories(lost.parent_path());
  recover(staging, backups);
  EXPECT_EQ(file_tree(lost), old_files);
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(Recovery, AnAsideBesideThePlaceIsSettledFromItsNoteInStaging) {
  // The application's volume is not the staging folder's: the old copy waited beside it.
  const fs::path beside = apps / ".A.app.loam-old";
  fs::copy(backups / "com.example.a/1.0/A.app", beside, fs::copy_options::recursive);
  ASSERT_TRUE(note_place(beside, place, staging / "aside-0.app.place"));
  EXPECT_EQ(held_bundle_ids(staging), (std::set<std::string>{"com.example.a"}));

  recover(staging, backups);
  EXPECT_EQ(file_tree(place), old_files);
  EXPECT_FALSE(fs::exists(beside));
  EXPECT_FALSE(fs::exists(staging));
}

TEST(ReplaceInPlace, TheAsideStaysOnThePlacesVolume) {
  TempDir dir;
  const fs::path staging = dir / "staging";
  fs::create_directories(staging);
  const auto same = replace_in_place(staging, "/new/A.app", dir / "Applications/A.app", "aside-3");
  EXPECT_EQ(same.aside, staging / "aside-3.app");
  EXPECT_TRUE(same.note.empty());

  struct stat shm {}, here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second volume: /dev/shm is missing or on this test's volume";
  }
  const fs::path other = "/dev/shm/Applications-of-another-volume/A.app";
  const auto apart = replace_in_place(staging, "/new/A.app", other, "aside-3");
  EXPECT_EQ(apart.aside, other.parent_path() / ".A.app.loam-old");
  EXPECT_EQ(apart.note, staging / "aside-3.app.place");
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

  recover(staging, backups);
  EXPECT_EQ(file_tree(place), old_files);
  EXPECT_FALSE(fs::exists(previous));
  // Nothing of the self-update is needed any more.
  EXPECT_FALSE(fs::exists(dir / "self-update"));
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
