#pragma once
// Holds the first thread that reaches a named checkpoint until the test resumes it, so the test
// can act in that pause; and a wait for work that either ends or waits for a lock's holder.
#include <future>
#include <mutex>
#include <string>

#include "shell/testing/once_signal.hpp"
#include "shell/testing/test_seams.hpp"

namespace loam_lib::testing {

class PausePoint {
 public:
  PausePoint(TestSeams& test, std::string point);
  ~PausePoint();  // resumes and removes the hook
  PausePoint(const PausePoint&) = delete;
  PausePoint& operator=(const PausePoint&) = delete;

  // Waits until a thread is held at the point.
  void wait_reached();
  void resume();

 private:
  TestSeams& test_;
  OnceSignal reached_;
  OnceSignal resume_;
};

// Waits until `work` has ended or another thread holds `lock` (then the work, if it needs the
// lock, waits for that holder).
void wait_ended_or_held(const std::future<void>& work, std::mutex& lock);

}  // namespace loam_lib::testing
