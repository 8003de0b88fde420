#pragma once
// A copy of a built program for a test that runs it with another user's rights: the folders
// holding the build may be closed to every user but their owner (a home folder, a folder made by
// mktemp -d), so the copy stands in a folder of its own that every user can enter.
#include <filesystem>

#include "core/testing/temp_dir.hpp"

namespace loam_core::testing {

class ProgramCopy {
 public:
  explicit ProgramCopy(const std::filesystem::path& program);

  const std::filesystem::path& path() const { return path_; }

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace loam_core::testing
