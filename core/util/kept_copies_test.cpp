#include "core/util/kept_copies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/child_process.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/util/json_file.hpp"

namespace loam_core::util {
namespace {

namespace fs = std::filesystem;
using loam_core::testing::read_file;
using loam_core::testing::TempDir;
using loam_core::testing::write_file;

// The kept copies of settings.json in `dir`: file name and content, oldest first.
std::vector<std::pair<std::string, std::string>> kept_in(const TempDir& dir) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& path : kept_copies(dir / "settings.json")) {
    kept.emplace_back(path.filename().string(), read_file(path));
  }
  return kept;
}

using Kept = std::vector<std::pair<std::string, std::string>>;

TEST(KeptCopies, EveryCopyTakesANewNameAndOnlyTheOldestBeyondTheCapGo) {
  struct Case {
    std::string what;
    std::vector<std::string> before;  // names standing before (a trailing "/" makes a folder)
    Kept after;                       // after keeping "new"
  };
  const Case cases[] = {
      {"the first copy", {}, {{"settings.json.damaged", "new"}}},
      {"beside one kept by an earlier version",
       {"settings.json.damaged"},
       {{"settings.json.damaged", "settings.json.damaged"}, {"settings.json.damaged.2", "new"}}},
      {"after the highest number, gaps left as they are",
       {"settings.json.damaged.4"},
       {{"settings.json.damaged.4", "settings.json.damaged.4"}, {"settings.json.damaged.5", "new"}}},
      {"a folder's name is not taken again, nor is it a copy",
       {"settings.json.damaged/"},
       {{"settings.json.damaged.2", "new"}}},
      {"names that are no copies of this file are not counted",
       {"settings.json.damaged.tmp", "settings.json.damaged.x", "settings.json.damaged.01", "state.json.damaged.7"},
       {{"settings.json.damaged", "new"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& name : c.before) {
      if (name.ends_with('/')) fs::create_directories(dir / name);
      else write_file(dir / name, name);
    }
    auto kept = keep_copy(dir / "settings.json", "new");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept_in(dir), c.after);
    EXPECT_FALSE(fs::exists(dir / "settings.json.damaged.tmp"));
  }

  // A full set loses only its oldest, once the new copy stands.
  TempDir dir;
  Kept full{{"settings.json.damaged", "1"}};
  write_file(dir / "settings.json.damaged", "1");
  for (std::size_t n = 2; n <= kMaxKeptCopies; ++n) {
    const auto name = "settings.json.damaged." + std::to_string(n);
    write_file(dir / name, std::to_string(n));
    full.emplace_back(name, std::to_string(n));
  }
  ASSERT_EQ(kept_in(dir), full);
  ASSERT_TRUE(keep_copy(dir / "settings.json", "new"));
  full.erase(full.begin());
  full.emplace_back("settings.json.damaged." + std::to_string(kMaxKeptCopies + 1), "new");
  EXPECT_EQ(kept_in(dir), full);
}

// The copy goes through a temporary file that a rename turns into a kept copy: a write cut off
// half-way leaves no part of a copy under a kept name and the earlier copies whole.
TEST(KeptCopies, AWriteCutOffHalfWayLeavesTheEarlierCopiesWhole) {
  TempDir dir;
  write_file(dir / "settings.json.damaged", "the first damage, whole");
  const std::string big(64 * 1024, 'x');
  const testing::ChildOptions limited{.ordinary_user = false,
                                      .file_size_limit = 4096,
                                      .out_of_descriptors = false,
                                      .no_rename_without_replacing = false};
  auto cut = testing::run_in_child(limited, [&] {
    auto kept = keep_copy(dir / "settings.json", big);
    return kept ? std::string("kept") : kept.error();
  });
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(*cut, os_error_text(EFBIG));
  EXPECT_EQ(kept_in(dir), (Kept{{"settings.json.damaged", "the first damage, whole"}}));
  EXPECT_FALSE(fs::exists(dir / "settings.json.damaged.tmp"));
}

// On a volume that cannot rename without replacing, a copy is linked to its kept name before its
// temporary name goes; a cut between the two leaves both names on one file. The next copy never
// writes through that temporary name into the kept copy.
TEST(KeptCopies, ATemporaryNameLeftOnAKeptCopyIsNotWrittenThrough) {
  TempDir dir;
  write_file(dir / "settings.json.damaged", "the first damage, whole");
  fs::create_hard_link(dir / "settings.json.damaged", dir / "settings.json.damaged.tmp");
  ASSERT_TRUE(keep_copy(dir / "settings.json", "the second damage"));
  EXPECT_EQ(kept_in(dir),
            (Kept{{"settings.json.damaged", "the first damage, whole"}, {"settings.json.damaged.2", "the second damage"}}));
  EXPECT_FALSE(fs::exists(dir / "settings.json.damaged.tmp"));
}

// The two ways a copy is kept: the target's bytes copied, or the target itself renamed.
struct Keeping {
  std::string what;
  std::string from;  // the name renamed to the kept name
  std::function<Result<fs::path>(const TempDir& dir, const BeforeKeeping& before)> keep;
};

std::vector<Keeping> keepings() {
  return {
      {"a copy", "settings.json.damaged.tmp",
       [](const TempDir& dir, const BeforeKeeping& before) { return keep_copy(dir / "settings.json", "new", before); }},
      {"the file set aside", "settings.json",
       [](const TempDir& dir, const BeforeKeeping& before) {
         write_file(dir / "settings.json", "new");
         return keep_aside(dir / "settings.json", before);
       }},
  };
}

// Another writer of the folder takes the chosen name between the listing and the rename: what it
// put there stays, and the copy takes the next name. So also on a volume that cannot rename
// without replacing.
TEST(KeptCopies, ANameTakenJustBeforeTheRenameIsNotWrittenOver) {
  for (const bool no_rename_without_replacing : {false, true}) {
    for (const auto& keeping : keepings()) {
      SCOPED_TRACE(keeping.what +
                   (no_rename_without_replacing ? ", a volume that cannot rename without replacing" : ""));
      TempDir dir;
      write_file(dir / "settings.json.damaged", "earlier");
      const testing::ChildOptions volume{.ordinary_user = false,
                                         .file_size_limit = std::nullopt,
                                         .out_of_descriptors = false,
                                         .no_rename_without_replacing = no_rename_without_replacing};
      auto kept = testing::run_in_child(volume, [&] {
        bool planted = false;
        auto done = keeping.keep(dir, [&](const fs::path& name) {
          if (!std::exchange(planted, true)) write_file(name, "another writer's");
        });
        return done ? done->filename().string() : done.error();
      });
      ASSERT_TRUE(kept) << kept.error();
      EXPECT_EQ(*kept, "settings.json.damaged.3");
      EXPECT_EQ(kept_in(dir), (Kept{{"settings.json.damaged", "earlier"},
                                    {"settings.json.damaged.2", "another writer's"},
                                    {"settings.json.damaged.3", "new"}}));
    }
  }
}

// The oldest copies beyond the cap go only once the new one stands: a copy that cannot be renamed
// to its kept name leaves a full set as it was.
TEST(KeptCopies, AFailedCopyLeavesAFullSetWhole) {
  for (const auto& keeping : keepings()) {
    SCOPED_TRACE(keeping.what);
    TempDir dir;
    Kept full;
    for (std::size_t n = 1; n <= kMaxKeptCopies; ++n) {
      const auto name = "settings.json.damaged" + (n == 1 ? std::string() : "." + std::to_string(n));
      write_file(dir / name, std::to_string(n));
      full.emplace_back(name, std::to_string(n));
    }
    auto kept = keeping.keep(dir, [&](const fs::path&) { fs::remove(dir / keeping.from); });
    EXPECT_EQ(kept, fail(os_error_text(ENOENT)));
    EXPECT_EQ(kept_in(dir), full);
  }
}

TEST(KeptCopies, AFileSetAsideKeepsItsNameFreeAndItsContent) {
  TempDir dir;
  write_file(dir / "settings.json.damaged", "earlier");
  fs::create_symlink("settings.json", dir / "settings.json");  // a link to itself: nobody can read it
  auto aside = keep_aside(dir / "settings.json");
  ASSERT_TRUE(aside) << aside.error();
  EXPECT_EQ(*aside, dir / "settings.json.damaged.2");
  EXPECT_TRUE(fs::is_symlink(*aside));
  EXPECT_EQ(fs::read_symlink(*aside), "settings.json");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "settings.json")));
  EXPECT_EQ(read_file(dir / "settings.json.damaged"), "earlier");
}

}  // namespace
}  // namespace loam_core::util
