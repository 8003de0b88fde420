#include "shell/inner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.hpp"
#include "core/util/kept_copies.hpp"
#include "shell/app.hpp"
#include "shell/testing/settings_blocked.hpp"
#include "shell/testing/test_seams.hpp"

namespace loam_lib {
namespace {

using loam_lib::testing::SettingsBlocked;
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
      (void)change_settings(world.desktop, *inner, [&](Settings& s) { ++s.snoozed[key]; });
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  const Settings stored = inner->settings();
  EXPECT_EQ(stored.snoozed, (std::map<std::string, std::uint64_t>{{"a", kChanges}, {"b", kChanges}}));
  EXPECT_EQ(loam_core::settings::load_settings(*inner->support_dir), stored);
  // The pages heard every change in the order they were stored, the last one last.
  std::uint64_t heard_a = 0, heard_b = 0, heard = 0;
  for (const auto& call : world.desktop.calls()) {
    const std::string prefix = "emit loam://settings-changed ";
    if (!call.starts_with(prefix)) continue;
    const auto snoozed = nlohmann::json::parse(call.substr(prefix.size()))["snoozed"];
    const std::uint64_t a_now = snoozed.value("a", 0ull), b_now = snoozed.value("b", 0ull);
    EXPECT_GE(a_now, heard_a);
    EXPECT_GE(b_now, heard_b);
    heard_a = a_now;
    heard_b = b_now;
    ++heard;
  }
  EXPECT_EQ(heard, 2 * kChanges);
  EXPECT_EQ(heard_a + heard_b, 2 * kChanges);
}

// A change is made over settings.json as it is at that moment: what another Loam wrote there
// since stays, and so does a change of this one that only memory holds (its write failed).
TEST(SettingsWriter, AChangeIsMadeOverTheFileAsItIs) {
  ShellWorld world;
  auto inner = build_inner(world.test.seams());
  const auto support = *inner->support_dir;
  ASSERT_TRUE(change_settings(world.desktop, *inner, [](Settings& s) { s.ignored = {"mine"}; }));
  // A file where the folder belongs: the next choice is stored, not written.
  std::filesystem::rename(support, support.string() + ".moved");
  loam_core::testing::write_file(support, "not a folder");
  EXPECT_FALSE(change_settings(world.desktop, *inner, [](Settings& s) { s.skipped["atlas"] = "2.2"; }));
  std::filesystem::remove(support);
  std::filesystem::rename(support.string() + ".moved", support);
  // Meanwhile another Loam ignored one more application and turned notifications off.
  Settings theirs = loam_core::settings::load_settings(support);
  theirs.ignored.push_back("theirs");
  theirs.notify = false;
  ASSERT_TRUE(loam_core::settings::save_settings(support, theirs));

  auto stored = change_settings(world.desktop, *inner, [](Settings& s) { s.backup_days = 90; });
  ASSERT_TRUE(stored) << stored.error();
  Settings expected;
  expected.ignored = {"mine", "theirs"};
  expected.notify = false;
  expected.skipped = {{"atlas", "2.2"}};
  expected.backup_days = 90;
  EXPECT_EQ(*stored, expected);
  EXPECT_EQ(inner->settings(), expected);
  EXPECT_EQ(loam_core::settings::load_settings(support), expected);
  EXPECT_EQ(world.desktop.calls().back(), "emit loam://settings-changed " + loam_core::settings::to_json(expected));
}

// Lowers the descriptor limit so that no file opens until it ends.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    ::close(lowest_free);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

 private:
  rlimit saved_{};
};

// A start short of descriptors for as long as the load tries leaves the defaults in the user's
// settings' place, marked unread: a change while the shortage lasts is kept, not written, and
// leaves the user's file; once it has passed, a change is made over the user's settings (their
// file kept as a copy), and settings read again come back with the changes made since.
TEST(UnreadSettings, AChangeIsMadeOverTheUsersSettingsOnceTheyRead) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's type checks open a pipe of their own, so a shortage makes them report
  // memory that is sound.
  GTEST_SKIP() << "the sanitizer's checks need descriptors";
#endif
  for (const bool by_change : {true, false}) {
    SCOPED_TRACE(by_change ? "read by a change" : "read again");
    ShellWorld world;
    const auto support = *loam_core::settings::support_dir();
    Settings users;
    users.ignored = {"a", "b"};
    users.backup_days = 90;
    users.auto_update = false;
    ASSERT_TRUE(loam_core::settings::save_settings(support, users));
    const std::string users_file = loam_core::testing::read_file(support / "settings.json");

    InnerRef inner;
    {
      NoDescriptorLeft shortage;
      inner = build_inner(world.test.seams());
    }
    EXPECT_FALSE(inner->settings_read());
    EXPECT_EQ(inner->settings(), Settings{});
    {
      NoDescriptorLeft shortage;
      EXPECT_FALSE(change_settings(world.desktop, *inner, [](Settings& s) { s.notify = false; }));
      EXPECT_EQ(read_unread_settings(world.desktop, *inner), SettingsRead::not_yet);
      // A skip (as a roll-back makes) is kept though it cannot be written, and comes along.
      EXPECT_FALSE(change_settings(world.desktop, *inner, [](Settings& s) { s.skipped["atlas"] = "2.2"; }));
    }
    EXPECT_EQ(loam_core::testing::read_file(support / "settings.json"), users_file);
    EXPECT_FALSE(inner->settings_read());
    Settings expected = users;
    expected.notify = false;
    expected.skipped = {{"atlas", "2.2"}};
    if (by_change) {
      auto stored = change_settings(world.desktop, *inner, [](Settings& s) { s.ask_major = false; });
      ASSERT_TRUE(stored) << stored.error();
      expected.ask_major = false;
      EXPECT_EQ(loam_core::settings::load_settings(support), expected);
    } else {
      EXPECT_EQ(read_unread_settings(world.desktop, *inner), SettingsRead::now);
    }
    EXPECT_TRUE(inner->settings_read());
    EXPECT_EQ(inner->settings(), expected);
    EXPECT_EQ(world.desktop.calls().back(), "emit loam://settings-changed " + loam_core::settings::to_json(expected));
    const auto kept = loam_core::util::kept_copies(support / "settings.json");
    ASSERT_EQ(kept.size(), by_change ? 1u : 0u);
    if (by_change) {
      EXPECT_EQ(loam_core::testing::read_file(kept[0]), users_file);
    }
  }
}

// A change settings.json cannot take is kept in memory and every page hears of it, then of the
// failure, in the words of the state and history files, before the change is answered with them.
// Each later write of state.json or history.json tries again, and says again that it failed,
// until it writes the change; nothing else claims it is saved meanwhile.
TEST(UnsavedSettings, AreKeptToldAndWrittenWithTheNextStateOrHistory) {
  const struct {
    std::string file;
    std::function<void(Desktop&, Inner&)> write;
  } next_writes[] = {
      {"state.json", [](Desktop& desktop, Inner& inner) { persist_state(desktop, inner); }},
      {"history.json", [](Desktop& desktop, Inner& inner) { append_history(desktop, inner, {loam_core::history::Entry{}}); }},
  };
  for (const auto& next : next_writes) {
    SCOPED_TRACE(next.file);
    ShellWorld world;
    auto inner = build_inner(world.test.seams());
    const auto support = *inner->support_dir;
    Settings skipped;
    skipped.skipped = {{"atlas", "2.2"}};
    const std::string told(SettingsBlocked::kTold);
    const std::string told_event = "emit loam://save-failed " + nlohmann::json(told).dump();
    SettingsBlocked blocked(support);

    ::testing::internal::CaptureStderr();
    auto answer = change_settings(world.desktop, *inner, [](Settings& s) { s.skipped["atlas"] = "2.2"; });
    EXPECT_EQ(answer, loam_core::fail(told));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), told + "\n");
    EXPECT_EQ(world.desktop.take_calls(),
              (std::vector<std::string>{"emit loam://settings-changed " + loam_core::settings::to_json(skipped), told_event}));
    EXPECT_EQ(inner->settings(), skipped);
    EXPECT_FALSE(std::filesystem::exists(support / "settings.json"));

    // Still blocked: the next write tells again and writes nothing.
    next.write(world.desktop, *inner);
    EXPECT_EQ(world.desktop.take_calls(), std::vector<std::string>{told_event});
    EXPECT_FALSE(std::filesystem::exists(support / "settings.json"));

    // Meanwhile another Loam turned notifications off; the write keeps that too.
    blocked.lift();
    Settings theirs;
    theirs.notify = false;
    ASSERT_TRUE(loam_core::settings::save_settings(support, theirs));
    Settings both = skipped;
    both.notify = false;
    next.write(world.desktop, *inner);
    EXPECT_EQ(loam_core::settings::load_settings(support), both);
    EXPECT_EQ(inner->settings(), both);
    EXPECT_EQ(world.desktop.take_calls(),
              std::vector<std::string>{"emit loam://settings-changed " + loam_core::settings::to_json(both)});

    // Written once: later writes leave settings.json alone.
    ASSERT_TRUE(loam_core::settings::save_settings(support, Settings{}));
    next.write(world.desktop, *inner);
    EXPECT_EQ(loam_core::settings::load_settings(support), Settings{});
    EXPECT_TRUE(world.desktop.take_calls().empty());
  }
}

TEST(SettingsWriter, SaveSettingsStoresTheNormalisedCopyWhateverTheWriteGave) {
  ShellWorld world;
  auto inner = build_inner(world.test.seams());
  SettingsBlocked blocked(*inner->support_dir);
  Settings wanted;
  wanted.menu_bar = false;
  wanted.show_in_dock = false;
  wanted.check_every_hours = 500;
  save_settings(world.desktop, *inner, wanted);
  EXPECT_EQ(inner->settings(), wanted.normalised());
  EXPECT_FALSE(wanted.show_in_dock);
}

// A state or history write that fails is said on standard error and to every page.
TEST(SaveFailures, StateAndHistoryWriteErrorsReachTheUser) {
  ShellWorld world;
  auto inner = build_inner(world.test.seams());
  std::filesystem::remove_all(*inner->support_dir);
  loam_core::testing::write_file(*inner->support_dir, "not a folder");
  const std::string why = loam_core::settings::save_state(*inner->support_dir, State{}).error();
  const struct {
    std::string file;
    std::function<void()> save;
  } cases[] = {
      {"state.json", [&] { persist_state(world.desktop, *inner); }},
      {"history.json", [&] { append_history(world.desktop, *inner, {loam_core::history::Entry{}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ::testing::internal::CaptureStderr();
    c.save();
    const std::string message = "Loam couldn't save " + c.file + ": " + why;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), message + "\n");
    EXPECT_EQ(world.desktop.take_calls(), std::vector<std::string>{"emit loam://save-failed \"" + message + "\""});
  }
  // Saves that succeed say nothing.
  std::filesystem::remove(*inner->support_dir);
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) c.save();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(world.desktop.take_calls().empty());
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
