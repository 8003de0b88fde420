#include "shell/desktop/web/launch_page.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/testing/temp_dir.hpp"

namespace loam_lib::web {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Only its owner can read the page, in a folder only its owner can enter; it forwards the
// browser to the address, token and all.
TEST(LaunchPage, OnlyItsOwnerCanReadItAndItForwardsToTheAddress) {
  loam_core::testing::TempDir parent;
  LaunchPage launch;
  const std::string address = "http://127.0.0.1:4321/#0123abcd";
  auto path = launch.write(address, parent.path());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(path->parent_path()), 0700u);
  const std::string html = loam_core::testing::read_file(*path);
  EXPECT_NE(html.find("url=" + address + "\""), std::string::npos) << html;
  launch.remove();
  EXPECT_FALSE(std::filesystem::exists(path->parent_path()));
}

// A launch page not yet used is removed with its folder when the program ends; there is one
// page at a time.
TEST(LaunchPage, AnUnusedPageIsRemovedAtTheEnd) {
  loam_core::testing::TempDir parent;
  std::filesystem::path path;
  {
    LaunchPage launch;
    auto written = launch.write("http://127.0.0.1:1/#token", parent.path());
    ASSERT_TRUE(written);
    path = *written;
    EXPECT_FALSE(launch.write("http://127.0.0.1:1/#token", parent.path()));
  }
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

}  // namespace
}  // namespace loam_lib::web
