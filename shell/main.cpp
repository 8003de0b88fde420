// The loam program: Loam on the web desktop. Prints the address of the desktop page (the
// per-launch token in its fragment) and opens it in the browser through a launch page only the
// user can read, so that the token is in no process's arguments.
//
//   loam [--port N] [--no-open] [--help]
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "core/test_hooks.hpp"
#include "core/util/process.hpp"
#include "shell/app.hpp"
#include "shell/desktop/web/launch_page.hpp"
#include "shell/desktop/web/web_desktop.hpp"

namespace {

constexpr std::string_view kUsage = "usage: loam [--port N] [--no-open]\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

// The first xdg-open on the search path, or nothing.
std::string find_xdg_open() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / "xdg-open";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe whose reader has gone fails instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Test builds only: stand-in tools named by the environment.
  loam_core::test_hooks::apply_tool_overrides();

  int port = 0;
  bool open = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--no-open") {
      open = false;
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*argv[i] == '\0' || *end != '\0' || value < 1 || value > 65535) return usage();
      port = static_cast<int>(value);
    } else {
      return usage();
    }
  }

  loam_lib::web::LaunchPage launch;
  loam_lib::WebDesktop desktop({.port = port});
  desktop.on_listening = [open, &launch](const std::string& address) {
    std::cout << address << std::endl;
    if (!open) return;
    const std::string xdg_open = find_xdg_open();
    if (xdg_open.empty()) return;
    auto page = launch.write(address, loam_lib::web::launch_page_parent());
    if (!page) {
      std::cerr << "loam: " << page.error() << "\n";
      return;
    }
    (void)loam_core::util::spawn_detached(xdg_open, {page->string()});
  };
  desktop.on_desk_connected = [&launch] { launch.remove(); };
  return loam_lib::run(desktop, loam_lib::Seams::real());
}
