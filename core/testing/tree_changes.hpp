#pragma once
// Tells whether anything changed in a folder tree since the last look: names made, removed or
// moved, files written, times or rights set. Looks cost one read, so a test can look at every
// system call of a traced child.
#include <filesystem>

namespace loam_core::testing {

class TreeChanges {
 public:
  // Watches `root` and every folder in it, and each folder made in it later.
  explicit TreeChanges(const std::filesystem::path& root);
  ~TreeChanges();
  TreeChanges(const TreeChanges&) = delete;
  TreeChanges& operator=(const TreeChanges&) = delete;

  // Whether anything changed since the last call (or since watching began).
  bool changed();

 private:
  void watch(const std::filesystem::path& folder);
  int fd_ = -1;
};

}  // namespace loam_core::testing
