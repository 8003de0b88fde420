#pragma once
// A process started from inside an application bundle, so that the bundle counts as running.
#include <sys/types.h>

#include <filesystem>

namespace loam_lib::testing {

class RunningBundle {
 public:
  // Copies /bin/sleep to bundle/Contents/MacOS/app and starts it for a minute.
  explicit RunningBundle(const std::filesystem::path& bundle);
  ~RunningBundle();  // kills it and waits for it
  RunningBundle(const RunningBundle&) = delete;
  RunningBundle& operator=(const RunningBundle&) = delete;

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace loam_lib::testing
