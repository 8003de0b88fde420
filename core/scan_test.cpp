/*
 * Builds small application bundles in a temporary folder, scans them and checks which ones come
 * back, in what order and with which other copies. The fixture makes two empty roots for every
 * test; a test writes its bundles there first and scans afterwards, because the scan reads the
 * disk at the moment of the call. Expected paths start from the fixture's resolved root, since the
 * scan reports real paths.
 */
#include "core/scan.hpp"

#include <gtest/gtest.h>

#include "core/testing/bundles.hpp"
#include "core/testing/temp_dir.hpp"

namespace loam_core::scan {
namespace {

namespace fs = std::filesystem;
using testing::make_bundle;

// Two roots in a temporary folder: "system" (like /Applications) and "home".
class ScanTest : public ::testing::Test {
 protected:
  // The temporary folder may itself be reached through a symbolic link, so it is made canonical
  // here; otherwise the path comparisons in the tests would fail on spelling alone.
  ScanTest() : root_(fs::canonical(tmp_.path())), system_(root_ / "system"), home_(root_ / "home") {
    fs::create_directories(system_);
    fs::create_directories(home_);
  }

  // The order of the roots matters: with equal versions, a copy under system_ beats one under
  // home_.
  std::vector<app::InstalledApp> run() { return scan({system_, home_}); }

  static std::vector<std::string> names(const std::vector<app::InstalledApp>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.name);
    return out;
  }

  // Must stay declared before root_: members are initialised in declaration order, and root_ is
  // computed from this one's path.
  testing::TempDir tmp_;
  fs::path root_;
  fs::path system_;
  fs::path home_;
};

// The prefix test includes the final dot and is case-sensitive, so "com.applesoft.tool" and
// "Com.apple.thing" both stay. Pages has the prefix too, but its receipt keeps it in.
TEST_F(ScanTest, LeavesOutSystemAppsWithoutReceipt) {
  make_bundle(system_ / "Safari.app", "com.apple.Safari", "17.0");
  make_bundle(system_ / "Pages.app", "com.apple.iWork.Pages", "14.0");
  testing::write_file(system_ / "Pages.app/Contents/_MASReceipt/receipt", "r");
  make_bundle(system_ / "Soft.app", "com.applesoft.tool", "1.0");
  make_bundle(system_ / "Case.app", "Com.apple.thing", "1.0");
  EXPECT_EQ(names(run()), (std::vector<std::string>{"Case", "Pages", "Soft"}));
}

TEST_F(ScanTest, ChoosesOneCopyPerBundleId) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> copies;  // (path under the temp root, version)
    std::string kept;
    // Compared as a sequence, so a case also fixes the order in which the other copies are listed.
    std::vector<std::string> others;
  };
  const Case cases[] = {
      {"newer version wins over the earlier root",
       {{"system/Foo.app", "2.0"}, {"home/Foo.app", "2.1"}},
       "home/Foo.app",
       {"system/Foo.app"}},
      {"equal versions: earlier root", {{"home/Foo.app", "2.0"}, {"system/Foo.app", "2.0"}}, "system/Foo.app",
       {"home/Foo.app"}},
      {"equal versions, same root: fewer components",
       {{"system/Old/Foo.app", "2.0"}, {"system/Foo.app", "2.0"}},
       "system/Foo.app",
       {"system/Old/Foo.app"}},
      {"versions compare by number, not text",
       {{"system/A.app", "1.10"}, {"system/B.app", "1.9"}, {"home/C.app", "1.10.0"}},
       "system/A.app",
       {"home/C.app", "system/B.app"}},
      {"others listed in copy order",
       {{"system/Deep/Foo.app", "1.0"}, {"home/Foo.app", "3.0"}, {"system/Foo.app", "1.0"}},
       "home/Foo.app",
       {"system/Foo.app", "system/Deep/Foo.app"}},
  };
  for (const auto& c : cases) {
    // All cases share one fixture and one bundle id, so copies left from the previous case would
    // join the next group.
    fs::remove_all(system_);
    fs::remove_all(home_);
    fs::create_directories(system_);
    fs::create_directories(home_);
    for (const auto& [where, version] : c.copies) make_bundle(root_ / where, "com.example.foo", version);
    const auto apps = run();
    ASSERT_EQ(apps.size(), 1u) << c.what;
    EXPECT_EQ(apps[0].path, root_ / c.kept) << c.what;
    std::vector<fs::path> others;
    for (const auto& o : c.others) others.push_back(root_ / o);
    EXPECT_EQ(apps[0].other_copies, others) << c.what;
  }
}

// The walk finds 153 bundles: 150 numbered, two ties and a broken one. 153 / 32 gives four helper
// threads, which read alongside the calling thread.
TEST_F(ScanTest, ManyBundlesReadTogether) {
  // Enough bundles to be read on several threads: each kept, grouped and ordered as if read one
  // at a time.
  for (int i = 0; i < 150; ++i)
    make_bundle(system_ / ("App " + std::to_string(i) + ".app"), "com.example." + std::to_string(i % 100),
                "1." + std::to_string(i));
  // Equal copies keep path order, component by component: "a" before "a-b", although "-" < "/".
  make_bundle(system_ / "a-b/Tie.app", "com.example.tie", "1");
  // Both ties have the same version, root and component count, so copy_order can't separate them
  // and the stable sort keeps the path order set after reading.
  make_bundle(system_ / "a/Tie.app", "com.example.tie", "1");
  testing::write_file(system_ / "Broken.app/Contents/Info.plist", "not a list");
  const auto apps = run();
  // The numbered bundles share 100 ids and the ties add one; the broken bundle can't be read and
  // adds none.
  ASSERT_EQ(apps.size(), 101u);
  for (const auto& app : apps) {
    // Handled before the number is parsed, because std::stoi throws on "tie".
    if (app.bundle_id == "com.example.tie") {
      EXPECT_EQ(app.path, system_ / "a/Tie.app");
      EXPECT_EQ(app.other_copies, std::vector{system_ / "a-b/Tie.app"});
      continue;
    }
    const int id = std::stoi(app.bundle_id.substr(std::string_view("com.example.").size()));
    // Ids 0 to 49 have two copies: id 7 comes from App 7 at 1.7 and App 107 at 1.107, and the
    // latter is newer. Id 73 has App 73 alone.
    const std::string newest = std::to_string(id < 50 ? id + 100 : id);
    EXPECT_EQ(app.path, system_ / ("App " + newest + ".app"));
    EXPECT_EQ(app.version, "1." + newest);
    EXPECT_EQ(app.other_copies.size(), id < 50 ? 1u : 0u) << app.bundle_id;
  }
}

TEST_F(ScanTest, DepthHiddenFoldersAndExtensions) {
  make_bundle(system_ / "Top.app", "com.example.top", "1");
  make_bundle(system_ / "Utilities/One.app", "com.example.one", "1");
  make_bundle(system_ / "Vendor/Suite/Two.app", "com.example.two", "1");
  // C is met at depth 2, past the limit of 1, so it isn't entered. Suite is met at depth 1, which
  // is why Two.app is still found.
  make_bundle(system_ / "A/B/C/Three.app", "com.example.three", "1");
  make_bundle(system_ / ".hidden/Hidden.app", "com.example.hidden", "1");
  // The extension must be exactly "app", so Tools.APP counts as an ordinary folder and is
  // searched.
  make_bundle(system_ / "Tools.APP/Upper.app", "com.example.upper", "1");
  make_bundle(system_ / "Outer.app/Contents/Inner.app", "com.example.inner", "1");
  make_bundle(system_ / "Outer.app", "com.example.outer", "1");
  // The walk stops at the name Broken.app before anything is read, so failing to read it later
  // doesn't expose the bundle inside.
  make_bundle(system_ / "Broken.app/Nested.app", "com.example.nested", "1");  // Broken.app has no plist
  make_bundle(system_ / ".app", "com.example.dot", "1");  // no extension: a hidden folder
  testing::write_file(system_ / "File.app", "not a folder");
  EXPECT_EQ(names(run()), (std::vector<std::string>{"One", "Outer", "Top", "Two", "Upper"}));
}

TEST_F(ScanTest, SymbolicLinks) {
  make_bundle(system_ / "Foo.app", "com.example.foo", "1");
  // Both links resolve to the real path of system/Foo.app, which is collected once; that's why Foo
  // ends up with no other copies.
  fs::create_directory_symlink(system_ / "Foo.app", home_ / "Foo.app");
  fs::create_directory_symlink(system_ / "Foo.app", home_ / "Alias.app");
  make_bundle(root_ / "elsewhere/Bar.app", "com.example.bar", "1");
  fs::create_directory_symlink(root_ / "elsewhere", home_ / "Linked");        // a folder link: not descended
  fs::create_directory_symlink(root_ / "elsewhere/Bar.app", home_ / "Bar.app");  // a bundle link: read
  fs::create_directory_symlink(root_ / "missing", home_ / "Dangling.app");
  const auto apps = run();
  ASSERT_EQ(names(apps), (std::vector<std::string>{"Bar", "Foo"}));
  EXPECT_EQ(apps[0].path, root_ / "elsewhere/Bar.app");
  EXPECT_EQ(apps[1].path, system_ / "Foo.app");
  EXPECT_TRUE(apps[1].other_copies.empty());
}

// The versions are equal, so the root decides: the resolved list gives the system copy index 0 and
// the home copy 1. Against the link's own spelling the system copy would match no root, get 2 and
// lose.
TEST_F(ScanTest, RootGivenThroughALink) {
  make_bundle(system_ / "Foo.app", "com.example.foo", "1");
  make_bundle(home_ / "Foo.app", "com.example.foo", "1");
  fs::create_directory_symlink(system_, root_ / "system-link");
  // The root's real path is what copies are compared against: the system copy still wins.
  const auto apps = scan({home_ / ".." / "system-link", home_});
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].path, system_ / "Foo.app");
}

TEST_F(ScanTest, OrdersByLowerCasedName) {
  const std::pair<std::string, std::string> apps[] = {
      {"Zoom", "us.zoom"}, {"zebra", "org.zebra"}, {"Alpha", "com.alpha"},
      {"\xC3\x89" "clair", "com.eclair"},  // É lower-cases to é, after every ASCII letter
      {"alpha", "com.alpha2"},             // equal lower-cased names keep bundle id order
  };
  // Folders are named after the ids because Alpha.app and alpha.app would be one folder on a
  // case-insensitive file system.
  for (const auto& [name, id] : apps)
    make_bundle(system_ / (id + ".app"),
                {{"CFBundleIdentifier", id}, {"CFBundleShortVersionString", "1"}, {"CFBundleName", name}});
  EXPECT_EQ(names(run()), (std::vector<std::string>{"Alpha", "alpha", "zebra", "Zoom", "\xC3\x89" "clair"}));
}

TEST_F(ScanTest, MissingRootsAndDefaults) {
  // A root that can't be opened ends its own walk without an error, so the result is simply empty.
  EXPECT_TRUE(scan({root_ / "missing", root_ / "system/none"}).empty());
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(default_roots(std::nullopt), std::vector<fs::path>{"/Applications"});
  EXPECT_EQ(default_roots(fs::path("/Users/me")), (std::vector<fs::path>{"/Applications", "/Users/me/Applications"}));
}

}  // namespace
}  // namespace loam_core::scan
