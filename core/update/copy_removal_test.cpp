// Loam's own removal of an old copy of an application, with the user's rights: the copy's set-id
// files lose their bits before any name of the copy goes, so a hard link made elsewhere keeps none
// however far the removal gets; nothing outside the copy is reached through a link, and a volume
// mounted inside it is never entered.
#include "core/update/copy_removal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <functional>
#include <string>
#include <vector>

#include "core/testing/child_process.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/system_call_cut.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/tree_changes.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;
using testing::file_tree;
using testing::read_file;
using testing::write_file;

constexpr mode_t kSetId = S_ISUID | S_ISGID;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// An old copy of an application set aside beside its place, and around it, in the same folder
// tree: a hard link made elsewhere to each of its set-id files, and a program and a folder of the
// user's outside it that links in the copy name.
class CopyRemoval : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path copy = dir / "Applications/.A.app.loam-old";
  fs::path outside = dir / "outside";
  std::vector<fs::path> links;

  void SetUp() override { make(); }

  void make() {
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));  // the ordinary user reaches it
    testing::make_full_bundle(copy, "com.example.a", "1.0");
    write_file(copy / "Contents/Frameworks/Lib.dylib", "library");
    write_file(copy / "Contents/MacOS/helper", "set-uid helper");
    write_file(copy / "Contents/Library/LaunchServices/tool", "set-gid tool");
    write_file(copy / "Contents/Resources/Sealed/deep/helper", "set-uid helper in a closed folder");
    write_file(outside / "program", "a program of the user's");
    write_file(outside / "folder/kept", "kept");
    fs::create_symlink(outside / "program", copy / "Contents/MacOS/linked-program");
    fs::create_directory_symlink(outside / "folder", copy / "Contents/Linked");
    ASSERT_TRUE(testing::own_tree(dir.path(), testing::ordinary_uid(), testing::ordinary_gid()));
    // Set-id bits after the owner: a change of owner takes them.
    for (const auto& [path, mode] : set_id_files()) {
      fs::permissions(path, static_cast<fs::perms>(mode));
      const fs::path link = dir / "elsewhere" / std::to_string(links.size());
      fs::create_directories(link.parent_path());
      ASSERT_EQ(::link(path.c_str(), link.c_str()), 0) << path;
      links.push_back(link);
    }
    fs::permissions(outside / "program", static_cast<fs::perms>(04755));
    // Folders of the bundle its owner may not change, read or search.
    fs::permissions(copy / "Contents/Resources/Sealed/deep", static_cast<fs::perms>(0));
    fs::permissions(copy / "Contents/Resources/Sealed", static_cast<fs::perms>(0555));
  }

  void remake() {
    for (const auto& made : {dir / "Applications", dir / "elsewhere", outside}) clear(made);
    links.clear();
    make();
  }

  // Removes what the test made, the copy's closed folders opened first, as the test may not be
  // their owner's super-user.
  static void clear(const fs::path& made) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(made, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(made, ec);
  }

  std::vector<std::pair<fs::path, mode_t>> set_id_files() const {
    return {{copy / "Contents/MacOS/helper", 04755},
            {copy / "Contents/Library/LaunchServices/tool", 02755},
            {copy / "Contents/Resources/Sealed/deep/helper", 06311}};
  }

  // Takes the rights of the copy's owner, in a child of the test.
  static bool as_its_owner() {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(testing::ordinary_gid()) == 0 && ::setuid(testing::ordinary_uid()) == 0;
  }

  // Removes the copy with its owner's rights; the error's text, empty for none.
  std::string remove_as_its_owner() {
    const auto ran = testing::run_in_child({.ordinary_user = true, .file_size_limit = std::nullopt}, [&] {
      const auto error = remove_copy(copy);
      return error ? error.message() : std::string();
    });
    EXPECT_TRUE(ran.has_value()) << ran.error();
    return ran ? *ran : "no child";
  }

  void expect_no_link_keeps_a_set_id_bit() {
    for (const auto& link : links) EXPECT_EQ(mode_of(link) & kSetId, 0u) << link;
  }

  // The links hold what they held, and what the copy's links named outside it is as it was.
  void expect_nothing_outside_lost() {
    for (const auto& link : links) EXPECT_GT(fs::file_size(link), 0u) << link;
    EXPECT_EQ(read_file(outside / "program"), "a program of the user's");
    EXPECT_EQ(mode_of(outside / "program"), 04755u);
    EXPECT_EQ(read_file(outside / "folder/kept"), "kept");
  }
};

// The whole copy goes, closed folders of its owner's too; where a folder of another owner's in it
// stops the removal part-way, the rest goes but the Info.plist, so what stays still reads as the
// application, and no name of a removed set-id file keeps its bits.
TEST_F(CopyRemoval, NoOtherNameOfItsSetIdFilesKeepsTheirBits) {
  const struct {
    const char* name;
    bool another_owners_folder;
    const char* error;
  } cases[] = {
      {"the owner's copy", false, ""},
      {"a folder of another owner's in it", true, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.another_owners_folder && ::geteuid() != 0) {
      std::cout << "skipped: only the super-user can give a folder to another owner\n";
      continue;
    }
    remake();
    const fs::path stays = copy / "Contents/A/Another.framework";
    if (c.another_owners_folder) {
      write_file(stays / "file", "another owner's");
      fs::permissions(stays, static_cast<fs::perms>(0700));
      ASSERT_EQ(::lchown(stays.parent_path().c_str(), testing::ordinary_uid(), testing::ordinary_gid()), 0);
    }

    EXPECT_EQ(remove_as_its_owner(), c.error);
    expect_no_link_keeps_a_set_id_bit();
    expect_nothing_outside_lost();
    if (c.another_owners_folder) {
      auto stayed = file_tree(copy);
      EXPECT_EQ(stayed.erase("Contents/Info.plist"), 1u) << "what stays no longer reads as the application";
      EXPECT_EQ(stayed, (std::map<std::string, std::string>{{"Contents/A/Another.framework/file", "another owner's"}}));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    }
  }
}

// Killed at each change it makes to the files (a bit taken, a name removed), in turn: once any file
// of the copy has gone, no name of a set-id file of it keeps its bits, and the next removal ends
// the work.
TEST_F(CopyRemoval, AKillAtAnyStepLeavesNoSetIdBitOnceAFileWent) {
  const auto whole = file_tree(copy);
  bool finished = false;
  for (int change = 1; change < 200 && !finished; ++change) {
    SCOPED_TRACE("killed at change " + std::to_string(change));
    remake();
    testing::TreeChanges changes(dir.path());
    const auto cut = testing::run_cut_at_change(change, [&] { return changes.changed(); }, [&] {
      return as_its_owner() && !remove_copy(copy);
    });
    if (cut == testing::Cut::untraceable) GTEST_SKIP() << "this system lets no process trace its child";
    ASSERT_NE(cut, testing::Cut::failed);
    finished = cut == testing::Cut::finished;
    // Read as the super-user would, every closed folder too.
    if (file_tree(copy).size() < whole.size()) expect_no_link_keeps_a_set_id_bit();
    expect_nothing_outside_lost();

    EXPECT_EQ(remove_as_its_owner(), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    expect_no_link_keeps_a_set_id_bit();
  }
  EXPECT_TRUE(finished);
}

// Unmounts a volume when it goes.
struct Mounted {
  fs::path at;
  ~Mounted() { ::umount2(at.c_str(), MNT_DETACH); }
};

// A volume mounted inside the copy, or at the copy's own name, or a folder of this volume mounted
// there again: never entered, so all of it stays with its bits, and the removal says something
// stayed; the rest of the copy goes but its Info.plist.
TEST_F(CopyRemoval, AVolumeMountedInsideIsNeverEntered) {
  const struct {
    const char* name;
    bool at_the_top;
    bool this_volume;
  } cases[] = {
      {"inside the copy", false, false},
      {"at the copy's name", true, false},
      {"this volume's folder inside the copy", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remake();
    const fs::path point = c.at_the_top ? copy : copy / "Contents/Volume";
    const fs::path mounted_folder = dir / "mounted";
    fs::create_directories(point);
    fs::create_directories(mounted_folder);
    const int made = c.this_volume ? ::mount(mounted_folder.c_str(), point.c_str(), nullptr, MS_BIND, nullptr)
                                   : ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m,mode=0777");
    if (made != 0) GTEST_SKIP() << "no volume can be mounted here: " << std::strerror(errno);
    const Mounted mounted{point};
    write_file(point / "Contents/on-the-volume", "kept");
    write_file(point / "helper", "set-uid, kept");
    ASSERT_TRUE(testing::own_tree(point, testing::ordinary_uid(), testing::ordinary_gid()));
    fs::permissions(point / "helper", static_cast<fs::perms>(04755));
    const auto on_the_volume = file_tree(point);

    EXPECT_EQ(remove_as_its_owner(), "Invalid cross-device link");
    EXPECT_EQ(file_tree(point), on_the_volume);
    EXPECT_EQ(mode_of(point / "helper"), 04755u);
    if (!c.at_the_top) {
      EXPECT_EQ(file_tree(copy).size(), on_the_volume.size() + 1) << "the copy's own files stayed";
      EXPECT_TRUE(fs::exists(copy / "Contents/Info.plist")) << "what stays no longer reads as the application";
      expect_no_link_keeps_a_set_id_bit();
    }
    expect_nothing_outside_lost();
  }
}

// A process of the user's swaps a folder of the copy for a link to a folder outside it and back at
// each system call the removal makes, so every call finds the other one of the two there than the
// call before: nothing outside the copy is ever reached.
TEST_F(CopyRemoval, AFolderSwappedForALinkAtEveryStepLeadsNowhere) {
  for (const bool link_first : {false, true}) {
    SCOPED_TRACE(link_first ? "the link there first" : "the folder there first");
    remake();
    const fs::path swapped = copy / "Contents/Resources/Swapped";
    const fs::path link = dir / "link-to-outside";
    write_file(swapped / "file", "the copy's");
    ASSERT_TRUE(testing::own_tree(swapped, testing::ordinary_uid(), testing::ordinary_gid()));
    fs::remove_all(link);
    fs::create_directory_symlink(outside / "folder", link);
    const auto swap = [&] { (void)::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE); };
    if (link_first) swap();
    int stops = 0;
    // Each call stops as it starts and as it ends: the swap comes as one starts.
    const auto cut = testing::run_cut_when([&] {
      if (++stops % 2 == 1) swap();
      return false;
    }, [&] { return as_its_owner() && (remove_copy(copy), true); });
    if (cut == testing::Cut::untraceable) GTEST_SKIP() << "this system lets no process trace its child";
    ASSERT_EQ(cut, testing::Cut::finished);
    expect_nothing_outside_lost();
    EXPECT_EQ(file_tree(outside / "folder"), (std::map<std::string, std::string>{{"kept", "kept"}}));
    EXPECT_EQ(remove_as_its_owner(), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
  }
}

// What stands at the copy's name and is no folder goes itself, a link never followed; nothing
// there is no error.
TEST_F(CopyRemoval, ANameThatIsNoFolderGoesItself) {
  clear(copy);
  EXPECT_EQ(remove_copy(copy), std::error_code());
  fs::create_symlink(outside / "program", copy);
  EXPECT_EQ(remove_copy(copy), std::error_code());
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
  expect_nothing_outside_lost();
  write_file(copy, "a file");
  fs::permissions(copy, static_cast<fs::perms>(04755));
  ASSERT_EQ(::link(copy.c_str(), (dir / "elsewhere/file").c_str()), 0);
  EXPECT_EQ(remove_copy(copy), std::error_code());
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
  EXPECT_EQ(mode_of(dir / "elsewhere/file"), 0755u);
}

}  // namespace
}  // namespace loam_core::update
