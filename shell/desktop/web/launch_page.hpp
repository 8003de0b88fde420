#pragma once
// The page the browser is opened on: a file only the user can read, in a folder only the user
// can enter, that forwards the browser to the desktop's address. The opener is handed the file's
// path, never the token, which every user could read from the process list.
//
//   LaunchPage launch;
//   if (auto path = launch.write(address, launch_page_parent())) spawn_detached(xdg_open, {*path});
//   launch.remove();  // once the desktop page has connected; also on destruction and on SIGINT/SIGTERM
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

namespace loam_lib::web {

class LaunchPage {
 public:
  LaunchPage() = default;
  ~LaunchPage();
  LaunchPage(const LaunchPage&) = delete;
  LaunchPage& operator=(const LaunchPage&) = delete;

  // Writes the page for `address` (mode 0600) in a new folder (mode 0700) under `parent`;
  // answers the page's path.
  std::expected<std::filesystem::path, std::string> write(const std::string& address,
                                                          const std::filesystem::path& parent);
  // Removes the page and its folder; from any thread, any number of times.
  void remove();

 private:
  std::mutex m_;
  std::filesystem::path file_;
};

// Writes a launch page for `address` at `file` (mode 0600), which must not exist yet: neither a
// file nor a link there is written through.
std::expected<void, std::string> write_page_file(const std::filesystem::path& file, const std::string& address);

// Where launch pages go: $XDG_RUNTIME_DIR when it is an absolute folder, else the temporary folder.
std::filesystem::path launch_page_parent();

}  // namespace loam_lib::web
