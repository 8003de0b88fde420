/*
 * Puts a page on disk that sends a browser on to a given address, and takes it away again through
 * remove(), the destructor or a signal that ends the program. write() makes the folder, has
 * write_page_file() fill the page, then arm() copies both paths into fixed buffers, since a signal
 * handler can neither take a lock nor use std::filesystem. g_armed says whether those buffers name
 * a page still to be removed.
 */
#include "shell/desktop/web/launch_page.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace loam_lib::web {

namespace {

// The page being shown, for removal by a signal handler, which may only call async-signal-safe
// functions.
char g_file[PATH_MAX];
char g_folder[PATH_MAX];
std::atomic<bool> g_armed{false};

// The exchange clears the flag as it reads it, so the paths are removed once at most. The default
// action is then put back and the signal raised again, so that the process still ends by that
// signal and its parent can tell.
void remove_and_reraise(int signal) {
  if (g_armed.exchange(false)) {
    ::unlink(g_file);
    ::rmdir(g_folder);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void arm(const std::filesystem::path& file) {
  const std::string folder = file.parent_path().string();
  // A path of PATH_MAX bytes or more would not fit with its NUL; such a page is left to remove()
  // alone.
  if (file.string().size() >= PATH_MAX || folder.size() >= PATH_MAX) return;
  std::strcpy(g_file, file.c_str());
  std::strcpy(g_folder, folder.c_str());
  g_armed = true;
  static std::once_flag installed;
  std::call_once(installed, [] {
    for (int signal : {SIGINT, SIGTERM}) {
      struct sigaction action {};
      // Only a signal still at its default action is taken over: one that is ignored or has a
      // handler stays as it is.
      if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler != SIG_DFL) continue;
      action.sa_handler = remove_and_reraise;
      ::sigaction(signal, &action, nullptr);
    }
  });
}

// Looks at each input character once, so the ampersand of an escape is not escaped again. Escaping
// the double quote keeps the address inside the attributes it is put in.
std::string html_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

LaunchPage::~LaunchPage() { remove(); }

std::expected<std::filesystem::path, std::string> LaunchPage::write(const std::string& address,
                                                                    const std::filesystem::path& parent) {
  std::lock_guard lock(m_);
  if (!file_.empty()) return std::unexpected(std::string("a launch page is already written"));
  // mkdtemp writes the folder's real name over the six X in place, so the string must be writable.
  std::string folder = (parent / "loam-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return std::unexpected("cannot make a folder in " + parent.string());
  const std::filesystem::path file = std::filesystem::path(folder) / "open-loam.html";
  if (auto written = write_page_file(file, address); !written) {
    ::rmdir(folder.c_str());
    return std::unexpected(written.error());
  }
  file_ = file;
  arm(file_);
  return file;
}

std::expected<void, std::string> write_page_file(const std::filesystem::path& file, const std::string& address) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot write " + file.string());
  const std::string target = html_escaped(address);
  const std::string page = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                           "<meta http-equiv=\"refresh\" content=\"0;url=" + target + "\"><title>Loam</title></head>"
                           "<body><a href=\"" + target + "\">Open Loam</a></body></html>\n";
  // A short write counts as a failure, and the partial page is deleted.
  const bool written = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  ::close(fd);
  if (written) return {};
  ::unlink(file.c_str());
  return std::unexpected("cannot write " + file.string());
}

void LaunchPage::remove() {
  std::lock_guard lock(m_);
  if (file_.empty()) return;
  g_armed = false;
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
  std::filesystem::remove(file_.parent_path(), ignored);
  file_.clear();
}

std::filesystem::path launch_page_parent() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  if (runtime && runtime[0] == '/' && std::filesystem::is_directory(runtime, ignored)) return runtime;
  return std::filesystem::temp_directory_path(ignored);
}

}  // namespace loam_lib::web
