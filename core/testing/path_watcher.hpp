#pragma once
// A second thread that looks at a path as fast as it can while a test swaps or replaces it,
// counting the looks that found nothing there.
#include <atomic>
#include <filesystem>
#include <thread>

namespace loam_core::testing {

class PathWatcher {
 public:
  explicit PathWatcher(std::filesystem::path path);
  ~PathWatcher();
  PathWatcher(const PathWatcher&) = delete;
  PathWatcher& operator=(const PathWatcher&) = delete;

  // Ends the looking; the counts stay as they are.
  void stop();
  int looks() const { return looks_; }
  int missing() const { return missing_; }

 private:
  std::atomic<bool> done_ = false;
  std::atomic<int> looks_ = 0;
  std::atomic<int> missing_ = 0;
  std::thread thread_;
};

}  // namespace loam_core::testing
