#include "shell/inner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/testing/temp_dir.hpp"
#include "shell/app.hpp"
#include "shell/testing/test_seams.hpp"

namespace loam_lib {
namespace {

using loam_lib::testing::ShellWorld;

TEST(SettingsWriter, TwoWritersLoseNoChange) {
  // Every write is flushed to the disk; a memory file system keeps 2,000 of them quick.
  std::optional<loam_core::testing::ScopedEnv> in_memory;
  if (std::filesystem::is_directory("/dev/shm")) in_memory.emplace("TMPDIR", "/dev/shm");
  ShellWorld world;
  auto inner = build_inner(world.test.seams());
  constexpr std::uint64_t kChanges = 1000;
  // Each change counts one up; a change made on a stale copy would lose a count.
  auto writer = [&](const std::string& key) {
    for (std::uint64_t i = 0; i < kChanges; ++i) {
      (void)change_settings(*inner, [&](Settings& s) { ++s.snoozed[key]; }, OnWriteError::store);
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  const Settings stored = inner->settings();
  EXPECT_EQ(stored.snoozed, (std::map<std::string, std::uint64_t>{{"a", kChanges}, {"b", kChanges}}));
  EXPECT_EQ(loam_core::settings::load_settings(*inner->support_dir), stored);
}

TEST(SettingsWriter, WriteFailureFollowsThePolicy) {
  ShellWorld world;
  auto inner = build_inner(world.test.seams());
  // A file where the support folder should be (in place of the folder start-up made for the
  // installer lock) makes every write fail.
  std::filesystem::remove_all(*inner->support_dir);
  loam_core::testing::write_file(*inner->support_dir, "not a folder");
  struct Case {
    OnWriteError policy;
    bool stored;
  };
  for (const auto& [policy, stored] : {Case{OnWriteError::store, true},
                                       Case{OnWriteError::keep, false}}) {
    const Settings before = inner->settings();
    auto answer = change_settings(
        *inner, [](Settings& s) { s.check_every_hours += 1; }, policy);
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(inner->settings() != before, stored);
  }
  // save_settings stores the normalised copy whatever the write gave.
  Settings wanted;
  wanted.menu_bar = false;
  wanted.show_in_dock = false;
  wanted.check_every_hours = 500;
  save_settings(*inner, wanted);
  EXPECT_EQ(inner->settings(), wanted.normalised());
  EXPECT_FALSE(wanted.show_in_dock);
}

TEST(BusyGuard, ClearsItsFlagOnEveryWayOut) {
  std::atomic<bool> flag{false};
  {
    auto guard = BusyGuard::acquire(flag);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(flag);
    EXPECT_FALSE(BusyGuard::acquire(flag)) << "a second run is refused";
    EXPECT_TRUE(flag) << "the refusal leaves the flag to its owner";
    guard->release();
    EXPECT_FALSE(flag);
  }
  auto failing_run = [&] {
    auto guard = BusyGuard::acquire(flag);
    throw std::runtime_error("the run failed");
  };
  EXPECT_THROW(failing_run(), std::runtime_error);
  EXPECT_FALSE(flag) << "a run body that throws clears its flag";
  EXPECT_TRUE(BusyGuard::acquire(flag)) << "and the next run may start";
}

TEST(Inner, InstalledBundleIdsAreThoseOfTheLastScan) {
  ShellWorld world;
  auto inner = build_inner(world.test.seams());
  EXPECT_TRUE(inner->installed_bundle_ids().empty());
  Report report;
  report.id = "/Applications/A.app";
  report.app.bundle_id = "com.a";
  inner->reports.emplace(report.id, report);
  EXPECT_TRUE(inner->installed_bundle_ids().empty()) << "stored reports are no scan";
  inner->scanned = std::set<std::string>{"com.a", "com.b"};
  EXPECT_EQ(inner->installed_bundle_ids(), (std::set<std::string>{"com.a", "com.b"}));
}

}  // namespace
}  // namespace loam_lib
