/*
 * Runs is_openable_url over a table of texts, then drives open_with and open_app against a
 * recording fake of the open tool, so nothing is really launched. Each of those tests sets up its
 * FakeTools before the first call, and the recorded calls show both what was passed on and that
 * refused arguments started nothing.
 */
#include "core/launch.hpp"

#include <gtest/gtest.h>

#include "core/testing/fake_tools.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/util/tools.hpp"

namespace loam_core::launch {
namespace {

using testing::FakeTools;
using testing::TempDir;
namespace fs = std::filesystem;
constexpr auto kOpen = util::tool::open;

TEST(Launch, OpenableUrls) {
  struct Case {
    std::string text;
    bool openable;
  };
  const Case cases[] = {
      {"https://x/y", true},
      {"http://x", true},
      {"macappstore://apps/x", true},
      {"https://", true},
      {"HTTPS://x", false},
      {"ftp://x", false},
      {"file:///Applications", false},
      {"https://x/a b", false},
      {"https://x/a\xC2\xA0", false},       // no-break space
      {"https://x/a\xE2\x80\xA8", false},   // line separator
      {"https://x/\ta", false},
      {" https://x", false},
      {"-a https://x", false},
      {"", false},
      {"https://x/\xC3\xA9t\xC3\xA9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_url(c.text), c.openable) << c.text;
}

TEST(Launch, OpenWithReportsHowOpenEnded) {
  FakeTools tools;
  tools.add(kOpen);
  ASSERT_TRUE(open_with({"https://x/y"}).has_value());
  ASSERT_TRUE(open_with({"-R", "/Applications/Foo.app"}).has_value());
  EXPECT_EQ(tools.calls(kOpen), (std::vector<std::vector<std::string>>{
                                    {"https://x/y"}, {"-R", "/Applications/Foo.app"}}));

  tools.add(kOpen, "", "", 1);
  EXPECT_EQ(open_with({"https://x"}).error(), "open exited with exit status: 1");
  tools.add_script(kOpen, "kill -9 $$\n");
  EXPECT_EQ(open_with({"https://x"}).error(), "open exited with signal: 9 (SIGKILL)");
  // A link to a missing target makes the start itself fail, a different error path from a tool
  // that ran and ended badly.
  tools.link(kOpen, tools.dir() / "missing");
  EXPECT_EQ(open_with({"https://x"}).error(), "No such file or directory (os error 2)");
}

TEST(Launch, OpenWithNeverPassesAnOptionButTheLeadingReveal) {
  FakeTools tools;
  tools.add(kOpen);
  EXPECT_EQ(open_with({"-a", "Terminal"}).error(), "-a is not a path or link");
  EXPECT_EQ(open_with({"-R", "-a"}).error(), "-a is not a path or link");
  EXPECT_EQ(open_with({"/x", "-R"}).error(), "-R is not a path or link");
  EXPECT_TRUE(tools.calls(kOpen).empty());
}

TEST(Launch, OpenAppOpensOnlyApplicationFolders) {
  FakeTools tools;
  tools.add(kOpen);
  TempDir dir;
  fs::create_directories(dir / "Foo.app");
  fs::create_directories(dir / "Foo.APP");
  fs::create_directories(dir / ".app");
  fs::create_directories(dir / "Foo");
  testing::write_file(dir / "File.app", "not a bundle");
  fs::create_symlink(dir / "Foo.app", dir / "Link.app");

  const std::string foo = (dir / "Foo.app").string();
  for (const std::string& good : {foo, foo + "/", (dir / "Link.app").string()}) {
    EXPECT_TRUE(open_app(good).has_value()) << good;
  }
  EXPECT_EQ(tools.calls(kOpen), (std::vector<std::vector<std::string>>{
                                    {foo}, {foo + "/"}, {(dir / "Link.app").string()}}));

  // "Foo.app/.." is an existing folder, yet its last component carries no app extension; ".app"
  // alone is refused too, although that folder exists.
  for (const char* bad : {"Foo.APP", ".app", "Foo", "File.app", "Missing.app", "Foo.app/.."}) {
    const std::string path = (dir / bad).string();
    EXPECT_EQ(open_app(path).error(), path + " is not an app");
  }
  EXPECT_EQ(open_app("/").error(), "/ is not an app");
  EXPECT_EQ(tools.calls(kOpen).size(), 3u);
}

TEST(Launch, OpenAppHandsARelativeDashNameOverAbsolute) {
  FakeTools tools;
  tools.add(kOpen);
  TempDir dir;
  fs::create_directories(dir / "-a.app");
  const auto before = fs::current_path();
  fs::current_path(dir.path());
  const auto opened = open_app("-a.app");
  // The working directory belongs to the whole process, so it is put back before a failed
  // assertion can leave the test.
  fs::current_path(before);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The temporary folder may be reached through a symbolic link, while the current directory is
  // reported resolved, hence canonical.
  EXPECT_EQ(tools.calls(kOpen),
            (std::vector<std::vector<std::string>>{{(fs::canonical(dir.path()) / "-a.app").string()}}));
}

}  // namespace
}  // namespace loam_core::launch
