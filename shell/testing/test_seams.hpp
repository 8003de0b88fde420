#pragma once
// Seams for the shell's tests: a clock that stands still until moved, a sleeper that only
// records, one scripted web shared by every fetcher, a pool that runs tasks on the caller, and
// threads that are held until the test runs them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/testing/fake_fetch.hpp"
#include "core/testing/scoped_env.hpp"
#include "core/testing/temp_dir.hpp"
#include "shell/inner.hpp"
#include "shell/seams.hpp"
#include "shell/testing/fake_desktop.hpp"

namespace loam_lib::testing {

// Runs every task at once on the thread that submits it.
class InlinePool : public WorkerPool {
 public:
  loam_core::Result<void> submit(std::function<void()> task) override {
    task();
    return {};
  }
};

class TestSeams {
 public:
  TestSeams();

  // The Seams that lead here. `end` records the exit code; `fatal` ends the process like the real one.
  Seams seams();

  std::atomic<std::uint64_t> now{1'700'000'000};
  std::shared_ptr<loam_core::testing::FakeFetch> web;

  // Every sleep asked for, in order.
  std::vector<std::chrono::seconds> sleeps() const;
  // The names of the threads started, in order.
  std::vector<std::string> started() const;
  // Runs, on the calling thread, the held threads of that name (in order); answers how many.
  int run_threads(const std::string& what);
  // The exit code handed to `end`, once the loop has ended.
  std::optional<int> ended() const;
  // What the checkpoint seam calls from now on (nothing when empty).
  void set_checkpoint(std::function<void(std::string_view point)> hook);

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::seconds> sleeps_;
  std::vector<std::pair<std::string, std::function<void()>>> threads_;
  std::vector<std::string> started_;
  std::optional<int> ended_;
  std::function<void(std::string_view)> checkpoint_;
};

// A home folder of its own (HOME points at it for the fixture's life), test seams and a fake
// desktop; `inner` is built from them as start-up builds it.
struct ShellWorld {
  ShellWorld();
  loam_core::testing::TempDir home;
  loam_core::testing::ScopedEnv home_env;
  TestSeams test;
  FakeDesktop desktop;
};

}  // namespace loam_lib::testing
