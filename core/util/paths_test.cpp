/*
 * Checks the path helpers on literal strings, touching neither the disk nor the environment.
 * Names, stems and extensions run through one table, join is held against std::filesystem's own
 * result, and home_from is given values of HOME directly.
 */
#include "core/util/paths.hpp"

#include <gtest/gtest.h>

namespace loam_core::util {
namespace {

TEST(Paths, FileNameStemAndExtension) {
  struct Case {
    const char* path;
    // An absent extension and an empty one differ: ".profile" has none, "name." has "".
    std::optional<std::string> name, stem, ext;
  };
  const auto none = std::nullopt;
  const Case cases[] = {
      {"/Applications/Foo.app", "Foo.app", "Foo", "app"},
      {"/Applications/Foo.app/", "Foo.app", "Foo", "app"},
      {"/Applications/Foo.app/.", "Foo.app", "Foo", "app"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar", "gz"},
      {"/home/.profile", ".profile", ".profile", none},
      {"..", none, none, none},
      {"/a/..", none, none, none},
      {".", none, none, none},
      {"/", none, none, none},
      {"", none, none, none},
      {"name.", "name.", "name", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
    EXPECT_EQ(file_stem(c.path), c.stem) << c.path;
    EXPECT_EQ(extension(c.path), c.ext) << c.path;
  }
}

TEST(Paths, JoinAsPathsJoin) {
  for (const char* base : {"", "a", "a/", "/", "/x/y", "x/..", "/Applications/Foo.app"}) {
    for (const char* name : {"Contents", "Contents/Info.plist"}) {
      // Compares the text, since path equality goes by components and would let a doubled slash
      // pass.
      EXPECT_EQ(join(base, name), (std::filesystem::path(base) / name).native()) << base << " " << name;
    }
  }
}

TEST(Paths, HomeMustBeAbsolute) {
  // Null is what getenv gives for an unset HOME.
  EXPECT_EQ(home_from(nullptr), std::nullopt);
  EXPECT_EQ(home_from(""), std::nullopt);
  EXPECT_EQ(home_from("relative/home"), std::nullopt);
  EXPECT_EQ(home_from("/Users/ada"), std::filesystem::path("/Users/ada"));
}

}  // namespace
}  // namespace loam_core::util
