// Runs a program (loam) in the sample world: makes the world in a folder, starts the program
// with the world's environment added to its own, passes SIGINT and SIGTERM on, and ends with
// the program's exit status. The world's web server lives as long as the program runs.
//
//   loam_sample_world [--dir FOLDER] -- PROGRAM [ARGUMENT...]
//
// Without --dir the world lives in a temporary folder removed at the end. FOLDER/world.json
// lists the sample applications.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.hpp"
#include "shell/testing/sample_world.hpp"

extern char** environ;

namespace {

volatile sig_atomic_t child_pid = 0;

void pass_on(int signal) {
  if (child_pid > 0) ::kill(child_pid, signal);
}

int usage() {
  std::cerr << "usage: loam_sample_world [--dir FOLDER] -- PROGRAM [ARGUMENT...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> folder;
  int first = 1;
  for (; first < argc; ++first) {
    const std::string arg = argv[first];
    if (arg == "--dir" && first + 1 < argc) folder = std::filesystem::absolute(argv[++first]);
    else if (arg == "--") { ++first; break; }
    else return usage();
  }
  if (first >= argc) return usage();

  std::optional<loam_core::testing::TempDir> temporary;
  if (!folder) folder = temporary.emplace().path();
  std::filesystem::create_directories(*folder);

  loam_lib::testing::SampleWorld world(*folder);
  nlohmann::json listing = nlohmann::json::array();
  for (const auto& app : world.apps())
    listing.push_back({{"name", app.name}, {"bundleId", app.bundle_id}, {"installed", app.installed},
                       {"offered", app.offered}, {"source", app.source}, {"path", app.path.native()}});
  std::ofstream(*folder / "world.json") << nlohmann::json{{"home", world.home().native()}, {"apps", listing}}.dump(2);
  std::cerr << "Sample world in " << folder->native() << "\n";

  std::vector<std::string> env_text = world.environment();
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& ours : env_text) replaced = replaced || ours.starts_with(name);
    if (!replaced) env_text.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  struct sigaction action {};
  action.sa_handler = pass_on;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  pid_t pid = 0;
  if (const int error = ::posix_spawn(&pid, argv[first], nullptr, nullptr, argv + first, envp.data())) {
    std::cerr << "cannot start " << argv[first] << ": " << std::strerror(error) << "\n";
    return 127;
  }
  child_pid = pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
