#include "core/update/recovery_notes.hpp"

#include <gtest/gtest.h>

#include "core/testing/file_tree.hpp"
#include "core/testing/temp_dir.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;
using testing::make_full_bundle;

// Notes any process of the user's could write, each against the place's own
// aside copy of the right bundle id unless it says otherwise: only a bundle in
// an application folder, named plainly, with its own hidden sibling as the
// source, may be settled with the administrator's rights.
TEST(AdminMaySettle, OnlyABundleInAnApplicationFolderWithItsOwnSibling) {
  testing::TempDir dir;
  const fs::path apps = dir / "Applications";
  const fs::path sub = apps / "Sub";
  const fs::path elsewhere = dir / "Elsewhere";
  fs::create_directories(sub);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, apps / "Linked");
  const std::vector<fs::path> folders{apps, sub};
  const auto aside_of = [](const fs::path& place) { return old_copy_path(place, 1); };
  const struct {
    const char* name;
    fs::path place;
    fs::path aside;  // empty: the place's own aside copy
    const char* id = "com.example.a";
    bool source_new = false;  // the source the place's new copy, else the aside copy
    bool want = false;
  } cases[] = {
      {"a bundle in an application folder", apps / "A.app", {}, "com.example.a", false, true},
      {"a bundle one folder down", sub / "A.app", {}, "com.example.a", false, true},
      {"its new copy as the source", apps / "A.app", {}, "com.example.a", true, true},
      {"quotes, a command, a line feed", apps / "A 'b' \"c\" $(x) `y`\n.app", {}, "com.example.a", false, true},
      {"a name not in UTF-8", apps / "A\xff.app", {}},
      {"a relative place", "Applications/A.app", "Applications/.A.app.loam-old"},
      {"a place with ..", sub / "../A.app", sub / "../.A.app.loam-old"},
      {"a place with a trailing separator", apps / "A.app/", apps / ".A.app.loam-old"},
      {"a place with a dot folder", apps / "./A.app", apps / "./.A.app.loam-old"},
      {"the application folder itself", apps, dir / ".Applications.loam-old"},
      {"a folder that is not a bundle", apps / "A", apps / ".A.loam-old"},
      {"a hidden sibling as the place", apps / ".A.app.loam-new", apps / "..A.app.loam-new.loam-old"},
      {"a place through a link", apps / "Linked/A.app", {}},
      {"a place outside the application folders", elsewhere / "A.app", {}},
      {"another place's aside copy", apps / "A.app", apps / ".B.app.loam-old"},
      {"the new copy named as the aside copy", apps / "A.app", apps / ".A.app.loam-new"},
      {"an aside copy in another folder", apps / "A.app", sub / ".A.app.loam-old"},
      {"another bundle id", apps / "A.app", {}, "com.example.b"},
      {"no bundle id", apps / "A.app", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path aside = c.aside.empty() ? aside_of(c.place) : c.aside;
    const fs::path source = c.source_new ? new_copy_path(c.place) : aside;
    std::error_code ec;
    fs::remove_all(source, ec);
    make_full_bundle(source, "com.example.a", "1.0");
    const Note note{c.place, aside, c.id};
    EXPECT_EQ(admin_may_settle(note, source, folders), c.want);
    EXPECT_EQ(admin_may_settle(note, std::nullopt, folders), c.want || std::string(c.name) == "another bundle id");
    fs::remove_all(source, ec);
  }
  // A source that is a link to a whole bundle of the right id.
  const fs::path place = apps / "A.app";
  const fs::path bundle = make_full_bundle(elsewhere / "A.app", "com.example.a", "1.0");
  fs::create_directory_symlink(bundle, aside_of(place));
  EXPECT_FALSE(admin_may_settle({place, aside_of(place), "com.example.a"}, aside_of(place), folders));
  // A source that is neither of the place's copies.
  EXPECT_FALSE(admin_may_settle({place, aside_of(place), "com.example.a"}, bundle, folders));
}

}  // namespace
}  // namespace loam_core::update
