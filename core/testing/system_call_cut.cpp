/*
 * Steps a forked child from one system call stop to the next, asking a callback at each whether to
 * kill it. The counting variants only wrap run_cut_when with their own callback.
 */
#include "core/testing/system_call_cut.hpp"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace loam_core::testing {

Cut run_cut_when(const std::function<bool()>& now, const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // the tools it starts die with it
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(99);
    ::raise(SIGSTOP);
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  // The child stops itself before the work begins, so the options are in place by then; if it
  // exits instead, tracing was refused.
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return Cut::untraceable;
  // The child dies with the test.
  ::ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD);
  int signal = 0;
  Cut cut = Cut::failed;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, 0, signal);
    signal = 0;
    if (::waitpid(pid, &status, 0) != pid) break;
    if (WIFEXITED(status)) {
      cut = WEXITSTATUS(status) == 0 ? Cut::finished : Cut::failed;
      break;
    }
    if (WIFSIGNALED(status)) break;
    // PTRACE_O_TRACESYSGOOD adds 0x80 to system call stops, so a plain SIGTRAP is told apart and
    // delivered.
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);  // passed on
    } else if (now()) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      cut = Cut::killed;
      break;
    }
  }
  while (::waitpid(-pid, nullptr, 0) > 0) {
  }
  return cut;
}

Cut run_cut_at(int stop, const std::function<bool()>& work) {
  int stops = 0;
  return run_cut_when([&] { return ++stops == stop; }, work);
}

// The first call discards changes from before the work, so they are not counted.
Cut run_cut_at_change(int change, const std::function<bool()>& changed, const std::function<bool()>& work) {
  (void)changed();
  int changes = 0;
  return run_cut_when([&] { return changed() && ++changes == change; }, work);
}

}  // namespace loam_core::testing
