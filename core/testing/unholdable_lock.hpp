#pragma once
// An installer lock file that no process can hold: a link or a folder at its place, or a file that
// a second thread replaces at every look, always holding the one at the path itself.
#include <atomic>
#include <filesystem>
#include <string_view>
#include <thread>

namespace loam_core::testing {

class UnholdableLock {
 public:
  enum class Kind { link, folder, replaced };
  struct Case {
    const char* name;
    Kind kind;
    std::string_view refusal;  // what an install or a roll-back then says
  };
  static const Case kCases[3];

  // Puts the lock file of `staging` in that state until the end of the scope.
  UnholdableLock(const std::filesystem::path& staging, Kind kind);
  ~UnholdableLock();
  UnholdableLock(const UnholdableLock&) = delete;
  UnholdableLock& operator=(const UnholdableLock&) = delete;

 private:
  std::filesystem::path file_;
  std::atomic<bool> done_ = false;
  int held_ = -1;
  std::thread replacer_;
};

}  // namespace loam_core::testing
