/*
 * Keeps at most one drain job going on the pool: the submit that finds `draining` false starts it,
 * and it runs queued tasks until none is left.
 */
#include "shell/serial_lane.hpp"

#include <utility>

namespace loam_lib {

SerialLane::SerialLane(std::shared_ptr<WorkerPool> pool) : pool_(std::move(pool)) {}

void SerialLane::submit(std::function<void()> run, std::function<void(const std::string& error)> refused) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back({std::move(run), std::move(refused)});
    if (queue_->draining) return;
    queue_->draining = true;
  }
  // The lock is released first, because a pool may run the job at once on this thread and drain
  // takes the same lock.
  auto started = pool_->submit([queue = queue_] { drain(*queue); });
  if (started) return;
  std::deque<Task> refused_tasks;
  {
    std::lock_guard lock(queue_->mutex);
    refused_tasks.swap(queue_->tasks);
    queue_->draining = false;
    queue_->drained.notify_all();
  }
  for (auto& task : refused_tasks) task.refused(started.error());
}

void SerialLane::finish() {
  std::unique_lock lock(queue_->mutex);
  queue_->drained.wait(lock, [&] { return !queue_->draining; });
}

void SerialLane::drain(Queue& queue) {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(queue.mutex);
      // Testing and clearing under one lock means a task added afterwards starts a new job.
      if (queue.tasks.empty()) {
        queue.draining = false;
        queue.drained.notify_all();
        return;
      }
      task = std::move(queue.tasks.front());
      queue.tasks.pop_front();
    }
    task.run();
  }
}

}  // namespace loam_lib
