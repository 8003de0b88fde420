#pragma once
// Waiting in tests for something that happens on another thread: checked every `step`, true as
// soon as it holds, false only after a bound generous for a machine busy with other work.
#include <chrono>
#include <thread>

namespace loam_core::testing {

inline constexpr std::chrono::seconds kEventually{60};

template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace loam_core::testing
