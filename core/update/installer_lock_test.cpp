#include "core/update/installer_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/testing/forked_child.hpp"
#include "core/testing/scoped_env.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/unholdable_lock.hpp"
#include "core/update/job.hpp"
#include "core/util/process.hpp"

namespace loam_core::update {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(InstallerIdleBetween, OnlyWhenNoHolderWorkedAtAnyMoment) {
  struct Case {
    std::uint64_t before, after;
    bool idle;
  } const cases[] = {
      {0, 0, true},   // nobody took the lock
      {4, 4, true},
      {3, 3, false},  // a holder worked throughout
      {3, 4, false},  // one ended between the readings
      {2, 3, false},  // one began
      {2, 4, false},  // an install ran wholly between the two readings
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installer_idle_between(c.before, c.after), c.idle) << c.before << " " << c.after;
  }
}

// Waits, at most ten seconds, until the lock can be taken without waiting.
bool free_within_ten_seconds(const std::filesystem::path& staging) {
  for (int i = 0; i < 1000; ++i) {
    if (InstallerLock::try_take(staging)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(InstallerLock, AProgramStartedUnderItHoldsItUntilItEnds) {
  TempDir dir;
  const auto staging = dir / "Caches/staging";
  const auto go = dir / "go";
  {
    const InstallerLock lock(staging);
    // A script that goes on after the lock's holder is gone, as one does when Loam is killed.
    ASSERT_TRUE(util::spawn_detached("/bin/sh", {"-c", "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done"}, {},
                                     true));
  }
  EXPECT_TRUE(std::filesystem::exists(installer_lock_file(staging)));
  EXPECT_EQ(InstallerLock::try_take(staging), nullptr) << "the script still holds the lock";
  testing::write_file(go, "");
  EXPECT_TRUE(free_within_ten_seconds(staging));
}

TEST(InstallerLock, OnlyWhatEndsWithTheWorkKeepsIt) {
  TempDir dir;
  const auto staging = dir / "staging";
  const std::string probe = "if [ -e /proc/self/fd/9 ]; then echo kept; else echo not; fi";
  const auto keeps = [&](util::ProcessOptions options) {
    const auto ran = util::run_process("/bin/sh", {"-c", probe}, options);
    return ran && ran->out == "kept\n";
  };
  EXPECT_FALSE(keeps({})) << "no lock held";
  {
    const InstallerLock lock(staging);
    EXPECT_TRUE(keeps({}));
    EXPECT_FALSE(keeps({.outlives_work = true})) << "an application Loam opens";
    // A detached program keeps it only when asked to, as the swap script is.
    const auto answer = dir / "answer";
    ASSERT_TRUE(util::spawn_detached("/bin/sh", {"-c", probe + " > '" + answer.string() + ".tmp'; mv '" +
                                                     answer.string() + ".tmp' '" + answer.string() + "'"}));
    for (int i = 0; i < 1000 && !std::filesystem::exists(answer); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_file(answer), "not\n");
  }
  EXPECT_FALSE(keeps({})) << "the lock was given back";
}

bool same_file(int fd, const std::filesystem::path& path) {
  struct stat open_file {}, named {};
  return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

// The scripts get the lock's descriptor as number 9. When the lock file itself is opened as 9,
// a duplication onto its own number would keep close-on-exec on macOS and the scripts would run
// without the lock.
TEST(InstallerLock, ALockFileOpenedAsTheScriptsNumberStillReachesThem) {
  TempDir dir;
  const auto staging = dir / "Caches/staging";
  const auto go = dir / "go";
  // A child of its own, whose descriptors it may rearrange as it likes.
  testing::ForkedChild child([&]() -> std::string {
    ::close(util::kKeptDescriptor);
    // Every lower number taken, so the lock file is opened as 9.
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return "no descriptor left";
      if (fd >= util::kKeptDescriptor) {
        ::close(fd);
        break;
      }
    }
    {
      const InstallerLock lock(staging);
      if (same_file(util::kKeptDescriptor, installer_lock_file(staging))) {
        return "the lock is kept as the number the scripts get it as";
      }
      const std::string wait = "i=0; while [ ! -e '" + go.string() +
                               "' ] && [ \"$i\" -lt 600 ]; do sleep 0.05; i=$((i + 1)); done";
      if (!util::spawn_detached("/bin/sh", {"-c", wait}, {}, true)) return "the script did not start";
    }
    if (InstallerLock::try_take(staging)) return "the script does not hold the lock";
    testing::write_file(go, "");
    if (!free_within_ten_seconds(staging)) return "the lock was never given back";
    return "";
  });
  child.finish();
  testing::write_file(go, "");
  EXPECT_EQ(child.answer(), "");
}

// How many of this process's descriptors are open on `path`.
int descriptors_on(const std::filesystem::path& path) {
  int count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(it->path(), unreadable) == path) ++count;
  }
  return count;
}

// Another Loam holds the lock while this one waits for it; the lock file is deleted meanwhile (a
// cleaned caches folder). When the other ends, this one must hold the lock that a third one
// finds at the path, not the deleted file's.
TEST(InstallerLock, ALockFileDeletedWhileHeldLetsNoSecondHolderIn) {
  if (!std::filesystem::is_directory("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd to see the waiter's file";
  TempDir dir;
  const auto staging = dir / "Caches/staging";
  const auto file = installer_lock_file(staging);
  std::filesystem::create_directories(file.parent_path());
  const int other = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  std::atomic<bool> taken{false}, release{false};
  std::thread waiter([&] {
    const InstallerLock lock(staging);
    taken = true;
    for (int i = 0; i < 10000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  bool opened = false;
  for (int i = 0; i < 1000 && !(opened = descriptors_on(file) == 2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(opened) << "the waiter never opened the lock file";
  std::filesystem::remove(file);
  ::close(other);
  for (int i = 0; i < 1000 && !taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(taken);

  const int third = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(third, 0);
  EXPECT_NE(::flock(third, LOCK_EX | LOCK_NB), 0) << "a second holder got a new lock file";
  ::close(third);
  release = true;
  waiter.join();
}

// A script a killed Loam left running holds the lock while the user empties the caches: the
// next Loam finds the lock where no cleaning of the caches reaches, and waits for the script.
TEST(InstallerLock, EmptiedCachesLetNoSecondHolderIn) {
  TempDir dir;
  const auto dirs = Dirs::for_home(dir.path());
  testing::ForkedChild script([&] {
    InstallerLock lock(dirs.staging);
    lock.hold_until_exit();
    return std::string("held");
  });
  ASSERT_EQ(script.answer(), "held");
  std::filesystem::remove_all(dir / "Library/Caches");
  EXPECT_EQ(InstallerLock::try_take(dirs.staging), nullptr) << "a second holder got a new lock file";
  script.finish();
  EXPECT_NE(InstallerLock::try_take(dirs.staging), nullptr);
}

// A lock file no process can hold is no lock: taking it is an error that says why, it is never
// free to take without waiting, and this process's own lock is given back either way.
TEST(InstallerLock, ALockFileNoProcessCanHoldIsAnError) {
  for (const auto& c : testing::UnholdableLock::kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto staging = dir / "Caches/staging";
    const testing::UnholdableLock unholdable(staging, c.kind);
    const auto taken = InstallerLock::take(staging);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), c.refusal);
    EXPECT_EQ(InstallerLock::try_take(staging), nullptr);
    EXPECT_TRUE(testing::installer_lock_free());
  }
}

// Taking the lock without waiting tells a lock another holds (none, to try again later) from a
// lock file no process can hold (the error that says why).
TEST(InstallerLock, TakingWithoutWaitingTellsAHolderFromALockNoneCanHold) {
  TempDir dir;
  const auto staging = dir / "Caches/staging";
  {
    const auto taken = InstallerLock::try_take_or_fail(staging);
    ASSERT_TRUE(taken);
    EXPECT_NE(*taken, nullptr);
  }
  {
    // Another holder of the file, as another Loam or a script it left is.
    const int other = ::open(installer_lock_file(staging).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    const auto taken = InstallerLock::try_take_or_fail(staging);
    ::close(other);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, nullptr);
  }
  std::filesystem::remove(installer_lock_file(staging));
  for (const auto& c : testing::UnholdableLock::kCases) {
    SCOPED_TRACE(c.name);
    const testing::UnholdableLock unholdable(staging, c.kind);
    const auto taken = InstallerLock::try_take_or_fail(staging);
    if (c.kind == testing::UnholdableLock::Kind::replaced) {
      // The file at the path is always held by the one who replaces it.
      ASSERT_TRUE(taken);
      EXPECT_EQ(*taken, nullptr);
    } else {
      EXPECT_EQ(taken, fail(std::string(c.refusal)));
    }
    EXPECT_TRUE(testing::installer_lock_free());
  }
}

// A check starts its tools on other threads while runs take and give back the lock: none of
// them may be handed the lock's descriptor just as it is closed, or fail to start for it.
TEST(InstallerLock, ProgramsStartedWhileItIsGivenBackStillStart) {
  TempDir dir;
  const auto staging = dir / "staging";
  std::atomic<bool> done{false};
  std::thread holder([&] {
    while (!done) const InstallerLock lock(staging);
  });
  int failed = 0;
  for (int i = 0; i < 1000; ++i) {
    if (!util::run_process("/bin/true", {})) ++failed;
  }
  done = true;
  holder.join();
  EXPECT_EQ(failed, 0) << "a start given a descriptor that was closed meanwhile";
}

}  // namespace
}  // namespace loam_core::update
