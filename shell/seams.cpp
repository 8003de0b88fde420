#include "shell/seams.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/fetch/http_fetch.hpp"
#include "shell/inner.hpp"

namespace loam_lib {

namespace {

// Idle workers wait this long for more work before they end.
constexpr auto kIdleLimit = std::chrono::seconds(10);

class GrowingPool : public WorkerPool, public std::enable_shared_from_this<GrowingPool> {
 public:
  explicit GrowingPool(loam_core::util::StartThread start)
      : start_(start ? std::move(start) : loam_core::util::StartThread(loam_core::util::start_thread)) {}

  loam_core::Result<void> submit(std::function<void()> task) override {
    std::unique_lock lock(mutex_);
    const std::uint64_t id = ++last_id_;
    tasks_.emplace_back(id, std::move(task));
    if (idle_ > 0) {
      --idle_;  // claimed by the task just queued
      ready_.notify_one();
      return {};
    }
    lock.unlock();
    try {
      start_([self = shared_from_this()] { self->work(); }).detach();
      return {};
    } catch (const std::system_error& error) {
      // Unless a worker that came free has taken it meanwhile, the task is not run.
      lock.lock();
      const auto queued = std::ranges::find(tasks_, id, &Task::first);
      if (queued == tasks_.end()) return {};
      tasks_.erase(queued);
      return loam_core::fail(loam_core::util::no_thread(error));
    }
  }

 private:
  using Task = std::pair<std::uint64_t, std::function<void()>>;

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      while (!tasks_.empty()) {
        auto task = std::move(tasks_.front().second);
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
      ++idle_;
      if (!ready_.wait_for(lock, kIdleLimit, [&] { return !tasks_.empty(); })) {
        --idle_;
        return;
      }
    }
  }

  const loam_core::util::StartThread start_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  std::uint64_t last_id_ = 0;
  int idle_ = 0;
};

}  // namespace

std::shared_ptr<WorkerPool> blocking_pool(loam_core::util::StartThread start_thread) {
  return std::make_shared<GrowingPool>(std::move(start_thread));
}

StartDetached start_detached(loam_core::util::StartThread start) {
  return [start = std::move(start)](std::string_view, std::function<void()> body) -> loam_core::Result<void> {
    try {
      start(std::move(body)).detach();
      return {};
    } catch (const std::system_error& error) {
      return loam_core::fail(loam_core::util::no_thread(error));
    }
  };
}

std::uint64_t wall_clock() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void sleep_fully(std::chrono::seconds duration) {
  timespec left{.tv_sec = static_cast<std::time_t>(duration.count()), .tv_nsec = 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

void end_process(Inner& inner, int code) {
  // The pages' settings changes given before Quit run first, in their order, each as always.
  inner.settings_changes.finish();
  // Writers of settings.json, state.json and history.json finish first and none starts
  // afterwards; threads still running keep everything they use, since nothing is destroyed.
  inner.settings_writer.lock();
  // A choice settings.json could not take is written now, its last chance.
  if (auto written = write_unsaved_settings_at_end(inner); !written) std::fprintf(stderr, "%s\n", written.error().c_str());
  inner.state_lock.lock();
  inner.history_writer.lock();
  std::fflush(nullptr);
  std::_Exit(code);
}

Seams Seams::real() {
  return Seams{
      .now = wall_clock,
      .sleep = sleep_fully,
      .new_web =
          [] {
            auto fetcher = std::make_shared<loam_core::fetch::HttpFetch>();
            return Web{fetcher, fetcher};
          },
      .pool = blocking_pool(),
      .new_thread = loam_core::util::start_thread,
      .start_thread = start_detached(),
      .end = end_process,
      .fatal = die,
      .checkpoint = [](std::string_view) {},
  };
}

}  // namespace loam_lib
