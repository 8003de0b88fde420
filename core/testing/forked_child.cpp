/*
 * Forks a child that runs a test's function and sends its text back through one pipe, then blocks
 * on a second pipe until the parent closes its end.
 */
#include "core/testing/forked_child.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace loam_core::testing {

ForkedChild::ForkedChild(const std::function<std::string()>& body) {
  int answer[2], stay[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return;
  if (::pipe2(stay, O_CLOEXEC) != 0) {
    ::close(answer[0]);
    ::close(answer[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(answer[0]);
    ::close(stay[1]);
    const std::string text = body();
    (void)!::write(answer[1], text.data(), text.size());
    ::close(answer[1]);
    char byte = 0;
    (void)!::read(stay[0], &byte, 1);
    ::_exit(0);
  }
  ::close(answer[1]);
  ::close(stay[0]);
  stay_ = stay[1];
  char buffer[256];
  // Reading stops at end of file, which comes only because the parent has already closed its own
  // copy of the write end.
  for (ssize_t got; pid_ > 0 && (got = ::read(answer[0], buffer, sizeof buffer)) > 0;) {
    answer_.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(answer[0]);
}

ForkedChild::~ForkedChild() { finish(); }

void ForkedChild::finish() {
  // Closing comes before waitpid: it ends the child's blocking read, without which both processes
  // would wait for each other.
  if (stay_ >= 0) ::close(stay_);
  stay_ = -1;
  if (pid_ <= 0) return;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) answer_ += kEndedBadly;
  pid_ = -1;
}

}  // namespace loam_core::testing
