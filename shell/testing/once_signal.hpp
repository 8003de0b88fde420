#pragma once
// A signal given once and waited for by any number of threads, for tests that hold one thread
// at a point while they act.
#include <atomic>
#include <future>

namespace loam_lib::testing {

class OnceSignal {
 public:
  // Gives the signal; true for the call that gave it, false once it was given.
  bool give() {
    if (given_.exchange(true)) return false;
    promise_.set_value();
    return true;
  }
  void wait() const { future_.wait(); }

 private:
  std::atomic<bool> given_{false};
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

}  // namespace loam_lib::testing
