/*
 * Connects the shell's seams to state that a test can set and inspect. Work that would run on
 * another thread is held until run_threads is called, and sleeps and exit codes are only recorded.
 * One mutex guards the records, while the clock is atomic.
 */
#include "shell/testing/test_seams.hpp"

namespace loam_lib::testing {

TestSeams::TestSeams() : web(std::make_shared<loam_core::testing::FakeFetch>()) {}

// The callbacks capture this, so the object must outlive the Seams it hands out.
Seams TestSeams::seams() {
  return Seams{
      .now = [this] { return now.load(); },
      .sleep =
          [this](std::chrono::seconds duration) {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(duration);
          },
      .new_web = [this] { return Web{web, web}; },
      .pool = std::make_shared<InlinePool>(),
      .new_thread = loam_core::util::start_thread,
      .start_thread =
          [this](std::string_view what, std::function<void()> body) -> loam_core::Result<void> {
            std::lock_guard lock(mutex_);
            started_.emplace_back(what);
            // The body is kept, not run, yet the caller is told that the thread started.
            threads_.emplace_back(std::string(what), std::move(body));
            return {};
          },
      .end =
          [this](Inner&, int code) {
            std::lock_guard lock(mutex_);
            ended_ = code;
          },
      .fatal = die,
      .checkpoint =
          [this](std::string_view point) {
            std::function<void(std::string_view)> hook;
            {
              std::lock_guard lock(mutex_);
              // Copied under the lock and called outside it, so a hook may use this object without
              // deadlock.
              hook = checkpoint_;
            }
            if (hook) hook(point);
          },
  };
}

std::vector<std::chrono::seconds> TestSeams::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::vector<std::string> TestSeams::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

int TestSeams::run_threads(const std::string& what) {
  std::vector<std::function<void()>> bodies;
  {
    std::lock_guard lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->first == what) {
        bodies.push_back(std::move(it->second));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Run without the lock: a body may start another thread of the same name, which waits for the
  // next call and is not counted.
  for (auto& body : bodies) body();
  return static_cast<int>(bodies.size());
}

void TestSeams::set_checkpoint(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(mutex_);
  checkpoint_ = std::move(hook);
}

std::optional<int> TestSeams::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

// `home` is declared before `home_env`, so its path exists when HOME is set.
ShellWorld::ShellWorld() : home_env("HOME", home.path().c_str()) {}

}  // namespace loam_lib::testing
