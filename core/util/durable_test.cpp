#include "core/util/durable.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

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

// Every platform's exchange call answers these for a volume or a system that cannot swap; then
// Loam's own update says it can't replace itself, not the raw error.
TEST(ExchangePaths, OnlyTheCannotErrorsMeanNoExchange) {
  struct Case {
    int err;
    bool cannot;
  } const cases[] = {
      {EINVAL, true},       // a volume without the swap (Linux, macOS)
      {ENOTSUP, true},      // a volume without the swap (macOS)
      {EOPNOTSUPP, true},
      {ENOSYS, true},       // no such call in this kernel
      {ENOENT, false},      // a path missing
      {EXDEV, false},       // two volumes
      {EACCES, false},
      {EPERM, false},
      {EBUSY, false},
      {EIO, false},
      {ENOTTY, false},      // a flush's "cannot", never an exchange's
      {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(cannot_exchange(c.err), c.cannot) << c.err;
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

// A folder whose own path can be opened, holding a file whose path is too long to: flushing
// the folder alone works, flushing the file fails. Removes itself, since ordinary removal
// cannot reach the file by its path.
class TooDeepFile {
 public:
  explicit TooDeepFile(const fs::path& base) : folder_(base) {
    const std::string level(200, 'd');
    levels_.push_back(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (folder_.native().size() + 1 + level.size() < PATH_MAX - 8) {
      ::mkdirat(levels_.back(), level.c_str(), 0700);
      levels_.push_back(::openat(levels_.back(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folder_ /= level;
    }
    ::close(::openat(levels_.back(), name_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  ~TooDeepFile() {
    ::unlinkat(levels_.back(), name_.c_str(), 0);
    const std::string level(200, 'd');
    for (std::size_t i = levels_.size() - 1; i > 0; --i) {
      ::close(levels_[i]);
      ::unlinkat(levels_[i - 1], level.c_str(), AT_REMOVEDIR);
    }
    ::close(levels_[0]);
  }
  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
  std::vector<int> levels_;
  std::string name_ = std::string(250, 'f');
};

TEST(Flush, ATreeFailsWhenOneFileInItFails) {
  TempDir dir;
  const TooDeepFile deep(dir.path());
  ASSERT_TRUE(sync_folder(deep.folder())) << "the folder itself flushes";
  // The file's own folder, and one further up.
  for (const fs::path& tree : {deep.folder(), dir.path()}) {
    const auto synced = sync_tree(tree);
    ASSERT_FALSE(synced.has_value()) << "a file in " << tree.native().size() << " bytes of path was left out";
    EXPECT_EQ(synced.error(), os_error_text(ENAMETOOLONG));
  }
}

// Only a volume that cannot flush past the drive's cache falls back to fsync; an I/O error, a
// full disk or a bad descriptor is the flush's failure.
TEST(Flush, FallsBackOnlyWhereTheVolumeCannot) {
  struct Case {
    int err;
    bool unsupported;
  } const cases[] = {
      {ENOTSUP, true}, {EOPNOTSUPP, true}, {ENOTTY, true}, {EINVAL, true},
      {EIO, false},    {ENOSPC, false},    {EBADF, false}, {EDQUOT, false},
  };
  for (const auto& c : cases) EXPECT_EQ(full_flush_unsupported(c.err), c.unsupported) << os_error_text(c.err);
}

}  // namespace
}  // namespace loam_core::util
