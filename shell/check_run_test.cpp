#include "shell/check_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/temp_dir.hpp"
#include "core/update/job.hpp"
#include "shell/testing/backup_folders.hpp"
#include "shell/testing/sample_reports.hpp"

namespace loam_lib {
namespace {

namespace check = loam_core::check;
namespace fs = std::filesystem;
using loam_core::settings::Settings;
using testing::make_backup;
using testing::sample_report;

TEST(ReappliedReport, CopyOnlyWhenTheHoldChanged) {
  constexpr std::uint64_t now = 1000;
  auto settings_with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  auto held = [](std::optional<check::Hold> hold) {
    auto r = sample_report("Foo", "1.0", "2.0");
    r.hold = hold;
    return r;
  };
  const std::string id = "com.example.foo";
  struct Case {
    std::string what;
    check::Report stored;
    Settings settings;
    std::optional<check::Hold> hold_after;
    bool copied;
  };
  const Case cases[] = {
      {"nothing held, no choice", held(std::nullopt), Settings{}, std::nullopt, false},
      {"newly skipped", held(std::nullopt), settings_with([&](Settings& s) { s.skipped[id] = "2.0"; }),
       check::hold::Skipped{"2.0"}, true},
      {"same skip", held(check::hold::Skipped{"2.0"}), settings_with([&](Settings& s) { s.skipped[id] = "2.0"; }),
       check::hold::Skipped{"2.0"}, false},
      {"skip lifted", held(check::hold::Skipped{"2.0"}), Settings{}, std::nullopt, true},
      {"snooze moved", held(check::hold::Snoozed{2000}),
       settings_with([&](Settings& s) { s.snoozed[id] = 3000; }), check::hold::Snoozed{3000}, true},
      {"snooze over at now", held(check::hold::Snoozed{2000}),
       settings_with([&](Settings& s) { s.snoozed[id] = now; }), std::nullopt, true},
      {"snooze became a pin", held(check::hold::Snoozed{2000}), settings_with([&](Settings& s) { s.pinned[id] = 1; }),
       check::hold::Pinned{1}, true},
      {"up to date is never held", sample_report("Foo", "2.0", ""),
       settings_with([&](Settings& s) { s.skipped[id] = "2.0"; }), std::nullopt, false},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    const auto copy = reapplied_report(c.stored, c.settings, now);
    EXPECT_EQ(c.stored.hold, c.hold_after);
    ASSERT_EQ(copy.has_value(), c.copied);
    if (copy) {
      EXPECT_EQ(*copy, c.stored);
    }
  }
}

TEST(PruneKeeping, KeptBackupsSurviveEveryRuleAndTakeTheirRoomFirst) {
  constexpr std::int64_t day = 86400;
  constexpr std::int64_t now = 100 * day;
  struct Case {
    std::string what;
    std::uint32_t days;
    std::optional<loam_core::backups::BundleIds> installed;
    std::vector<std::string> left;  // bundle id/version, in listing order
  };
  // com.a/1.0 is old and kept; com.a/0.9 is old; com.b/1.0 is new; com.gone/1.0 is new.
  const Case cases[] = {
      {"age", 30, std::nullopt, {"com.a/1.0", "com.b/1.0", "com.gone/1.0"}},
      {"not installed", 0, loam_core::backups::BundleIds{"com.b"}, {"com.a/1.0", "com.b/1.0"}},
      {"no set removes nothing", 0, std::nullopt, {"com.a/1.0", "com.a/0.9", "com.b/1.0", "com.gone/1.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loam_core::testing::TempDir dir;
    const auto kept = make_backup(dir.path(), "com.a", "1.0", now - 60 * day);
    make_backup(dir.path(), "com.a", "0.9", now - 90 * day);
    make_backup(dir.path(), "com.b", "1.0", now - day);
    make_backup(dir.path(), "com.gone", "1.0", now - day);
    prune_keeping(dir.path(), c.days, 0, c.installed, now, {kept});
    std::vector<std::string> left;
    for (const auto& b : loam_core::update::list_backups(dir.path())) left.push_back(b.bundle_id + "/" + b.version);
    std::ranges::sort(left);
    auto expected = c.left;
    std::ranges::sort(expected);
    EXPECT_EQ(left, expected);
  }
}

TEST(PruneKeeping, SizeLimitCountsKeptBackupsFirst) {
  struct Case {
    std::uint64_t cap;
    bool b_left;
    bool c_left;
  };
  // Kept: 64 bytes, made first; com.b: 8 bytes, then com.c: 8 bytes.
  const Case cases[] = {{80, true, true}, {75, false, true}, {10, false, false}, {0, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    loam_core::testing::TempDir dir;
    const auto kept = make_backup(dir.path(), "com.a", "2.0", 50, 64);
    make_backup(dir.path(), "com.b", "1.0", 60, 8);
    make_backup(dir.path(), "com.c", "1.0", 70, 8);
    prune_keeping(dir.path(), 0, c.cap, std::nullopt, 100, {kept});
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(fs::exists(dir / "com.b"), c.b_left);
    EXPECT_EQ(fs::exists(dir / "com.c"), c.c_left);
  }
}

}  // namespace
}  // namespace loam_lib
