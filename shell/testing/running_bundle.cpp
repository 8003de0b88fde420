/*
 * Runs a copy of /bin/sleep from within a bundle for as long as the object lives.
 */
#include "shell/testing/running_bundle.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

namespace loam_lib::testing {

RunningBundle::RunningBundle(const std::filesystem::path& bundle) {
  const auto exe = bundle / "Contents/MacOS/app";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::copy_file("/bin/sleep", exe, std::filesystem::copy_options::overwrite_existing);
  std::string path = exe.string();
  std::string seconds = "60";
  char* argv[] = {path.data(), seconds.data(), nullptr};
  char* envp[] = {nullptr};
  if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp) != 0) pid_ = -1;
}

RunningBundle::~RunningBundle() {
  // After a failed start pid_ is -1, and kill(-1, SIGKILL) would reach every process this user may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace loam_lib::testing
