#pragma once
// The one way external programs are started: by absolute path, with posix_spawn, both output
// streams drained together so a chatty child never blocks on a full pipe.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.hpp"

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
  // A descriptor of ours the child keeps as kKeptDescriptor (an advisory lock it then holds
  // until it and its own children end); -1 for none. Every other child never sees it.
  int keep_fd = -1;
};

// The number a kept descriptor has in the child, so a script can close it by name.
inline constexpr int kKeptDescriptor = 9;

// Starts `program` (a macOS path, mapped through the tool table) with `args` and waits for it.
// Fails with the system's error text when it cannot start, and refuses an argument holding NUL
// before anything starts.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options = {});

// Starts `program` in a session of its own with no standard streams and does not wait for it;
// `keep_fd` as in ProcessOptions.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {}, int keep_fd = -1);

}  // namespace loam_core::util
