#include "core/testing/program_copy.hpp"

namespace loam_core::testing {

namespace fs = std::filesystem;

ProgramCopy::ProgramCopy(const fs::path& program) : path_(dir_ / program.filename().string()) {
  // Every user enters the folder and runs the copy, whatever the umask the build had.
  constexpr auto kEveryoneRuns = static_cast<fs::perms>(0755);
  fs::permissions(dir_.path(), kEveryoneRuns);
  fs::copy_file(program, path_);
  fs::permissions(path_, kEveryoneRuns);
}

}  // namespace loam_core::testing
