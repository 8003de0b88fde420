#include "shell/serial_lane.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace loam_lib {
namespace {

using namespace std::chrono_literals;

// Fails every task while `refusing`, as a pool that can start no thread does; else runs it at once.
class RefusingPool : public WorkerPool {
 public:
  loam_core::Result<void> submit(std::function<void()> task) override {
    if (refusing) return loam_core::fail("no thread");
    task();
    return {};
  }
  bool refusing = true;
};

// Tasks run one at a time in the order given, on the pool's threads: the thread that gives them
// goes on while one waits, and those given meanwhile run after it.
TEST(SerialLane, RunsTasksInOrderWithoutHoldingTheGiver) {
  SerialLane lane(blocking_pool());
  std::mutex m;
  std::vector<int> ran;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::promise<void> last_ran;
  const auto refused = [](const std::string& error) { ADD_FAILURE() << error; };
  lane.submit([&, released] {
    released.wait();
    std::lock_guard lock(m);
    ran.push_back(0);
  }, refused);
  for (int i = 1; i <= 50; ++i) {
    lane.submit([&, i] {
      std::lock_guard lock(m);
      ran.push_back(i);
      if (i == 50) last_ran.set_value();
    }, refused);
  }
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(ran.empty());
  }
  go.set_value();
  ASSERT_EQ(last_ran.get_future().wait_for(60s), std::future_status::ready);
  std::lock_guard lock(m);
  ASSERT_EQ(ran.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(ran[i], i);
}

// When no worker can take the lane's work, the task is told why and never runs; the lane takes
// work again once a worker can.
TEST(SerialLane, ATaskNoWorkerCanTakeIsRefused) {
  const auto pool = std::make_shared<RefusingPool>();
  SerialLane lane(pool);
  int ran = 0;
  std::vector<std::string> refusals;
  const auto refused = [&](const std::string& error) { refusals.push_back(error); };
  for (int i = 0; i < 2; ++i) lane.submit([&] { ++ran; }, refused);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(refusals, (std::vector<std::string>{"no thread", "no thread"}));
  pool->refusing = false;
  lane.submit([&] { ++ran; }, refused);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(refusals.size(), 2u);
}

}  // namespace
}  // namespace loam_lib
