#include "core/update/installer_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/testing/temp_dir.hpp"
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
