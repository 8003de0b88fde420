/*
 * Blocks a thread inside the checkpoint hook until the test resumes it.
 */
#include "shell/testing/pause_point.hpp"

#include <chrono>
#include <thread>
#include <utility>

namespace loam_lib::testing {

PausePoint::PausePoint(TestSeams& test, std::string point) : test_(test) {
  test_.set_checkpoint([this, point = std::move(point)](std::string_view reached) {
    // The name is compared first, so other checkpoints never use up the one signal.
    if (reached != point || !reached_.give()) return;
    resume_.wait();
  });
}

PausePoint::~PausePoint() {
  resume();
  test_.set_checkpoint({});
}

void PausePoint::wait_reached() { reached_.wait(); }

void PausePoint::resume() { (void)resume_.give(); }

// The calling thread must not hold `lock` itself, since try_lock on a std::mutex one already owns
// is undefined.
void wait_ended_or_held(const std::future<void>& work, std::mutex& lock) {
  while (work.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (!lock.try_lock()) return;
    lock.unlock();
    std::this_thread::yield();
  }
}

}  // namespace loam_lib::testing
