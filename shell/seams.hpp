#pragma once
// What the shell takes from outside that tests replace: the wall clock, sleeping, new web
// fetchers, the blocking worker pool, starting threads, ending the process and the points
// where tests pause a thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/fetch.hpp"
#include "core/util/result.hpp"
#include "core/util/threads.hpp"

namespace loam_lib {

struct Inner;

// One web fetcher of its own: both operations on one object.
struct Web {
  std::shared_ptr<loam_core::fetch::Fetch> fetch;
  std::shared_ptr<loam_core::fetch::Post> post;
};

// Runs command bodies that block (web requests, programs, disk) away from the main thread.
class WorkerPool {
 public:
  virtual ~WorkerPool() = default;
  // Starts `task` on a worker; several tasks run at once. When no worker is free and none can
  // start, the task is dropped and the error says why.
  virtual loam_core::Result<void> submit(std::function<void()> task) = 0;
};

// Threads that grow with demand and stay around for a while when idle; `start_thread` starts them.
std::shared_ptr<WorkerPool> blocking_pool(loam_core::util::StartThread start_thread = loam_core::util::start_thread);

// Starts a thread that is never waited for; `what` names it for tests. Fails with the words of
// no_thread when the thread cannot start, and `body` is not run.
using StartDetached = std::function<loam_core::Result<void>(std::string_view what, std::function<void()> body)>;

// Detached threads started with `start`.
StartDetached start_detached(loam_core::util::StartThread start = loam_core::util::start_thread);

struct Seams {
  // Whole Unix seconds; 0 before 1970.
  std::function<std::uint64_t()> now;
  // Sleeps the whole time; a sleep cut short by a signal goes on for the rest.
  std::function<void(std::chrono::seconds)> sleep;
  // A new web fetcher (the program's user agent and time-outs).
  std::function<Web()> new_web;
  std::shared_ptr<WorkerPool> pool;
  // Starts the check workers (the pool has its own start).
  loam_core::util::StartThread new_thread;
  // Starts the threads that are never waited for: "scheduler", "usage ping", "recovery",
  // "check now" and "update all".
  StartDetached start_thread;
  // Ends the process with `code` once the event loop has ended (see end_process).
  std::function<void(Inner& inner, int code)> end;
  // Ends the process at once with a message on standard error (a start-up that cannot go on).
  std::function<void(const std::string& message)> fatal;
  // Called at points where tests hold a thread while another acts: "report to store" (a checked
  // report, its choices not yet applied; the reports lock held), "store report" (its choices
  // applied, not yet stored; the reports lock held) and "refresh tray" (the icon's look worked
  // out, not yet shown; the icon's lock held). Does nothing in the program.
  std::function<void(std::string_view point)> checkpoint;

  // The real clock, sleeper, fetcher, pool, threads and process end.
  static Seams real();
};

// Whole Unix seconds of the system clock; 0 before 1970.
std::uint64_t wall_clock();

// Sleeps `duration`, continuing after interruptions until it has passed.
void sleep_fully(std::chrono::seconds duration);

// Ends the process with `code` without tearing down what running threads still use: waits for
// settings, state and history writes in progress to finish and keeps them from starting, writes
// the settings a failed write left unsaved, then exits without running destructors.
[[noreturn]] void end_process(Inner& inner, int code);

// Prints the message and ends the process with exit code 1 at once: no abort, no core dump,
// nothing torn down under running threads.
[[noreturn]] void die(const std::string& message);

}  // namespace loam_lib
