#pragma once
// A child process of the test that runs a piece of the test itself, for what must happen in
// another process: holding a lock, rearranging descriptors, being the Loam that quits.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace loam_core::testing {

// Runs `body` in a forked child, which answers its text and then stays until finish() (or the
// end of the test process, which closes its pipe).
// What answer() ends with when the child died or did not exit with 0.
inline constexpr std::string_view kEndedBadly = " (the child did not end well)";

class ForkedChild {
 public:
  explicit ForkedChild(const std::function<std::string()>& body);
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  pid_t pid() const { return pid_; }
  // What the body answered; kEndedBadly follows when it died, after finish().
  const std::string& answer() const { return answer_; }
  // Lets the child end and waits for it.
  void finish();

 private:
  pid_t pid_ = -1;
  int stay_ = -1;
  std::string answer_;
};

}  // namespace loam_core::testing
