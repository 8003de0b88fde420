#include "shell/desktop/web/launch_page.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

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

// The page is written only as a new file: what stands at its path already, a file or a link
// to one, is left as it is.
TEST(LaunchPage, WhatStandsAtThePagesPathIsNotWrittenThrough) {
  loam_core::testing::TempDir folder;
  const auto file = folder.path() / "open-loam.html";
  const auto target = folder.path() / "target";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::filesystem::path kept;
  };
  const std::vector<Case> cases = {
      {"a file", [&] { loam_core::testing::write_file(file, "mine"); }, file},
      {"a link", [&] {
         loam_core::testing::write_file(target, "mine");
         std::filesystem::create_symlink(target, file);
       }, target},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    c.plant();
    EXPECT_FALSE(write_page_file(file, "http://127.0.0.1:1/#token"));
    EXPECT_EQ(loam_core::testing::read_file(c.kept), "mine");
  }
}

// A program ended by SIGINT or SIGTERM takes its launch page, and the token in it, with it.
TEST(LaunchPage, ASignalThatEndsTheProgramRemovesThePage) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    loam_core::testing::TempDir parent;
    EXPECT_EXIT(
        {
          LaunchPage launch;
          if (launch.write("http://127.0.0.1:1/#token", parent.path())) ::raise(signal);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(signal), "");
    EXPECT_TRUE(std::filesystem::is_empty(parent.path()));
  }
}

}  // namespace
}  // namespace loam_lib::web
