#pragma once
// The one way external programs are started: by absolute path, with posix_spawn, both output
// streams drained together so a chatty child never blocks on a full pipe.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.hpp"
#include "core/util/threads.hpp"

namespace loam_core::util {

// How a child process ended.
struct ExitStatus {
  bool exited = true;  // false: ended by a signal
  int code = 0;        // exit code when exited
  int signal = 0;      // signal number when not exited

  bool success() const { return exited && code == 0; }
  // "exit status: 1", or "signal: 9 (SIGKILL)" for an end by a signal.
  std::string text() const;
};

struct ProcessOutput {
  ExitStatus status;
  std::string out;  // standard output, whole
  std::string err;  // standard error, whole
};

struct ProcessOptions {
  // Bytes written to standard input; without them standard input is the null device.
  std::optional<std::string> input{};
  // Extra environment variables, set over the inherited environment.
  std::map<std::string, std::string> env{};
  // The child writes to this process's own standard output and error instead of pipes.
  bool inherit_output = false;
  // The program may go on after the work that started it (an application opened, Homebrew and
  // what a cask's scripts start): it never keeps the descriptor set by set_kept_descriptor.
  bool outlives_work = false;
};

// The number a kept descriptor has in a child, so a script can close it by name.
inline constexpr int kKeptDescriptor = 9;

// While `fd` is not -1, every program started (but those that outlive the work) keeps it as
// kKeptDescriptor: the installer's lock, so that whatever an install started still holds the
// lock when Loam itself is gone. -1 ends it. A change waits for programs being started, so the
// caller may close the old descriptor once this returns. `fd` is never kKeptDescriptor itself:
// a descriptor duplicated onto its own number keeps close-on-exec on macOS.
void set_kept_descriptor(int fd);

// Starts `program` (a macOS path, mapped through the tool table) with `args` and waits for it.
// Fails with the system's error text when it cannot start, and refuses an argument holding NUL
// before anything starts.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options = {});

// Starts `program` in a session of its own with no standard streams and does not wait for it.
// It keeps the descriptor of set_kept_descriptor only when asked to. `start_reaper` starts the
// thread that waits for the child's end.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {}, bool keep_descriptor = false,
                            const StartThread& start_reaper = start_thread);

}  // namespace loam_core::util
