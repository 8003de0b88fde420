#pragma once
// Work that must run one task at a time, in the order given, without holding the thread that
// gives it: the tasks run on a worker pool's threads, so one that waits (a save waiting for
// another process's lock on the support folder) holds only the tasks queued behind it.
//
//   lane.submit([=] { reply(run_change()); }, [=](const std::string& error) { reply(fail(error)); });
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shell/seams.hpp"

namespace loam_lib {

class SerialLane {
 public:
  explicit SerialLane(std::shared_ptr<WorkerPool> pool);

  // Queues `run` behind the tasks given before. When no worker can take the lane's work, every
  // task still queued, this one too, is told why through its `refused` instead of running.
  void submit(std::function<void()> run, std::function<void(const std::string& error)> refused);
  // Waits until every task given before has run or been refused.
  void finish();

 private:
  struct Task {
    std::function<void()> run;
    std::function<void(const std::string&)> refused;
  };
  // Shared with the worker draining the queue, which may outlive the lane's owner by a moment.
  struct Queue {
    std::mutex mutex;
    std::deque<Task> tasks;
    bool draining = false;  // a worker runs the tasks
    std::condition_variable drained;  // told when the worker finds nothing left to run
  };
  static void drain(Queue& queue);

  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace loam_lib
