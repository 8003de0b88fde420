#include "core/util/durable.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/testing/path_watcher.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/util/json_file.hpp"

namespace loam_core::util {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ExchangePaths, ThePlaceIsNeverMissingDuringTheSwap) {
  TempDir dir;
  const fs::path place = dir / "A.app";
  const fs::path fresh = dir / ".A.app.loam-new";
  write_file(place / "Contents/version", "1.0");
  write_file(fresh / "Contents/version", "2.0");
  if (exchange_unsupported(exchange_paths(place, fresh))) GTEST_SKIP() << "no atomic exchange on this volume";
  ASSERT_EQ(read_file(place / "Contents/version"), "2.0");
  ASSERT_EQ(read_file(fresh / "Contents/version"), "1.0");

  // A second thread looks at the place as fast as it can while the two are swapped to and fro.
  testing::PathWatcher watcher(place / "Contents/version");
  int swaps = 0;
  for (; swaps < 2000 || watcher.looks() < 1000; ++swaps) ASSERT_TRUE(exchange_paths(place, fresh));
  watcher.stop();
  EXPECT_EQ(watcher.missing(), 0) << "in " << watcher.looks() << " looks during " << swaps << " swaps";
}

TEST(ExchangePaths, AMissingPathIsAnError) {
  TempDir dir;
  write_file(dir / "a", "a");
  const auto exchanged = exchange_paths(dir / "a", dir / "b");
  ASSERT_FALSE(exchanged);
  if (exchange_unsupported(exchanged)) GTEST_SKIP() << "no atomic exchange on this volume";
  EXPECT_EQ(exchanged.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dir / "a"), "a");
}

TEST(Flush, AFailedFlushIsAnError) {
  TempDir dir;
  write_file(dir / "A.app/Contents/Info.plist", "<plist/>");
  EXPECT_TRUE(sync_tree(dir / "A.app"));
  EXPECT_TRUE(sync_folder(dir.path()));

  EXPECT_EQ(sync_tree(dir / "missing").error(), os_error_text(ENOENT));
  EXPECT_EQ(sync_folder(dir / "missing").error(), os_error_text(ENOENT));
  EXPECT_EQ(flush_descriptor(-1).error(), os_error_text(EBADF));
  // A file system that cannot flush (the kernel's own) says so, and the tree's flush with it.
  if (fs::exists("/proc/self/status")) {
    EXPECT_EQ(sync_tree("/proc/self/status").error(), os_error_text(EINVAL));
  }
}

}  // namespace
}  // namespace loam_core::util
