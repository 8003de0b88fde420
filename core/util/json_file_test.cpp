#include "core/util/json_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/child_process.hpp"
#include "core/testing/temp_dir.hpp"

namespace loam_core::util {
namespace {

using loam_core::testing::read_file;
using loam_core::testing::TempDir;
using loam_core::testing::write_file;

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(JsonFile, WritesThroughTemporarySiblingAndCreatesFolders) {
  TempDir dir;
  const auto target = dir / "a/b/settings.json";
  ASSERT_TRUE(write_json_file(target, "{\"x\": 1}"));
  EXPECT_EQ(read_file(target), "{\"x\": 1}");
  ASSERT_TRUE(write_json_file(target, "[]"));
  EXPECT_EQ(read_file(target), "[]");
  EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(temporary_sibling(target), dir / "a/b/settings.json.tmp");
}

TEST(JsonFile, FailuresLeaveTheTargetAlone) {
  TempDir dir;
  EXPECT_EQ(write_json_file("state.json", "{}"), fail("no folder"));

  // A folder where the file should be: the rename fails and the folder stays.
  std::filesystem::create_directories(dir / "support/settings.json/inner");
  EXPECT_EQ(write_json_file(dir / "support/settings.json", "{}"),
            fail(os_error_text(EISDIR)));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "support/settings.json/inner"));

  // A file where the folder should be: nothing is created.
  write_file(dir / "plain", "keep");
  EXPECT_FALSE(write_json_file(dir / "plain/history.json", "[]"));
  EXPECT_EQ(read_file(dir / "plain"), "keep");

  // A change that fails writes nothing.
  write_file(dir / "h.json", "old");
  auto refused = update_json_file(dir / "h.json", [](auto) -> Result<std::string> {
    return fail("refused");
  });
  EXPECT_EQ(refused, fail("refused"));
  EXPECT_EQ(read_file(dir / "h.json"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "h.json.tmp"));
}

TEST(JsonFile, OsErrorTextNamesTheNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::error_code(EISDIR, std::generic_category())),
            "Is a directory (os error 21)");
}

TEST(JsonFile, ReadWholeFile) {
  TempDir dir;
  EXPECT_EQ(read_whole_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_whole_file(dir.path()), std::nullopt);
  std::string big(200000, 'x');
  big[123456] = '\0';
  write_file(dir / "big", big);
  EXPECT_EQ(read_whole_file(dir / "big"), big);
}

// Whatever another process left in the temporary's name (a pipe, a link to one, to a device or to
// a file elsewhere) is replaced by a new file: the write never waits, never writes through it,
// and the target becomes a plain file.
TEST(JsonFile, WhatStandsInTheTemporarysNameIsNeverWrittenThrough) {
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& elsewhere)> plant;
  };
  const Case cases[] = {
      {"a pipe", [](const auto& temporary, const auto&) { ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0); }},
      {"a link to a pipe",
       [](const auto& temporary, const auto& elsewhere) {
         ASSERT_EQ(::mkfifo(elsewhere.c_str(), 0600), 0);
         std::filesystem::create_symlink(elsewhere, temporary);
       }},
      {"a link to a device", [](const auto& temporary, const auto&) { std::filesystem::create_symlink("/dev/null", temporary); }},
      {"a link to a file",
       [](const auto& temporary, const auto& elsewhere) {
         write_file(elsewhere, "not ours");
         std::filesystem::create_symlink(elsewhere, temporary);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto target = dir / "support/settings.json";
    std::filesystem::create_directories(target.parent_path());
    c.plant(temporary_sibling(target), dir / "elsewhere");
    auto written = testing::run_in_child({}, [&] {
      ::alarm(120);  // a write that waits for a reader ends the child
      auto done = write_json_file(target, "{}");
      ::alarm(0);
      return done ? std::string("written") : done.error();
    });
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, "written");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "elsewhere"))) {
      EXPECT_EQ(read_file(dir / "elsewhere"), "not ours");
    }
  }
}

// Read-change-write cycles from many threads on one path, spelt two ways, lose nothing.
TEST(JsonFile, WritersOfOnePathAreSerialised) {
  TempDir dir;
  const auto target = dir / "count.json";
  const auto other_spelling = dir / "sub/../count.json";
  std::filesystem::create_directories(dir / "sub");
  constexpr int kThreads = 4, kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto done = update_json_file(t % 2 ? target : other_spelling,
                                     [](std::optional<std::string> current) -> Result<std::string> {
                                       const int n = current ? std::stoi(*current) : 0;
                                       return std::to_string(n + 1);
                                     });
        ASSERT_TRUE(done) << done.error();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(read_file(target), std::to_string(kThreads * kRounds));
  EXPECT_FALSE(std::filesystem::exists(dir / "count.json.tmp"));
}

// Another process holding the folder's lock is waited for 10 s, tried every 20 ms, on the
// injected clock: a write goes on once it lets go, and fails with a clear message, leaving the
// file as it was, when it holds on past the bound.
TEST(JsonFile, AnotherProcesssLockIsWaitedForABoundedTime) {
  using std::chrono::milliseconds;
  for (const int lets_go_after : {3, -1}) {  // pauses; -1: never
    SCOPED_TRACE(lets_go_after);
    TempDir dir;
    const auto target = dir / "settings.json";
    write_file(target, "before");
    // A lock taken through a descriptor of its own stands for another process's.
    const int other = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    auto time = std::chrono::steady_clock::time_point{};
    int pauses = 0;
    // The program's own bound and pause, on a clock the sleeps move.
    const FolderLockWait saved = folder_lock_wait();
    folder_lock_wait().clock = [&] { return time; };
    folder_lock_wait().sleep = [&](milliseconds pause) {
      time += pause;
      if (++pauses == lets_go_after) ::flock(other, LOCK_UN);
    };
    auto written = write_json_file(target, "after");
    auto updated = update_json_file(target, [](std::optional<std::string>) -> Result<std::string> { return "again"; });
    folder_lock_wait() = saved;
    ::close(other);
    if (lets_go_after > 0) {
      EXPECT_TRUE(written) << written.error();
      EXPECT_TRUE(updated) << updated.error();
      EXPECT_EQ(pauses, lets_go_after);
      EXPECT_EQ(read_file(target), "again");
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), "another process kept " + dir.path().string() + " locked for 10 s");
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error(), written.error());
      EXPECT_EQ(pauses, 2 * 500);
      EXPECT_EQ(read_file(target), "before");
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
    }
  }
}

// Read-change-write cycles from two processes (two Loams) on one path lose nothing and never
// fail for each other, and a reader meanwhile finds the file whole.
TEST(JsonFile, WritersInTwoProcessesAreSerialised) {
  TempDir dir;
  const auto target = dir / "count.json";
  constexpr int kProcesses = 2, kRounds = 100;
  const std::string padding(4000, ' ');  // a write long enough to be caught half-way
  std::vector<pid_t> writers;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        auto done = update_json_file(target, [&](std::optional<std::string> current) -> Result<std::string> {
          const int n = current ? std::stoi(*current) : 0;
          return std::to_string(n + 1) + padding;
        });
        if (!done) ::_exit(1);
      }
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    writers.push_back(pid);
  }
  int torn = 0;
  for (std::size_t ended = 0; ended < writers.size();) {
    if (auto text = read_whole_file(target); text && !text->ends_with(padding)) ++torn;
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) continue;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
    ++ended;
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(std::stoi(read_file(target)), kProcesses * kRounds);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"count.json"});
}

}  // namespace
}  // namespace loam_core::util
