/*
 * Keeps an inotify watch on each folder, as a watch does not cover subfolders, and drains the
 * queued events to learn whether anything happened. A static map, keyed by notifier and then by
 * watch descriptor, gives a folder's path back when an event names only its child.
 */
#include "core/testing/tree_changes.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace loam_core::testing {

namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_MOVE_SELF | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;

// The folder each watch descriptor stands for, per notifier.
std::map<int, std::map<int, std::filesystem::path>>& folders() {
  static std::map<int, std::map<int, std::filesystem::path>> by_notifier;
  return by_notifier;
}

}  // namespace

TreeChanges::TreeChanges(const std::filesystem::path& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  watch(root);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) watch(it->path());
  }
  (void)changed();
}

TreeChanges::~TreeChanges() {
  // Dropped before the close, since the kernel may give the same descriptor number to a later
  // notifier.
  folders().erase(fd_);
  if (fd_ >= 0) ::close(fd_);
}

void TreeChanges::watch(const std::filesystem::path& folder) {
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), kEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd >= 0) folders()[fd_][wd] = folder;
}

bool TreeChanges::changed() {
  bool any = false;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    // The descriptor does not block: an empty queue makes read fail, which ends the loop.
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      // Events vary in length: with a 16-byte header and a len of 16, the next one starts 32 bytes
      // on.
      at += static_cast<ssize_t>(sizeof event + event.len);
      // Says only that a watch has ended, which is no change in itself.
      if (event.mask & IN_IGNORED) continue;
      any = true;
      // A folder made or moved in is watched before the child makes its next call.
      if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && (event.mask & IN_ISDIR) && event.len > 0) {
        const auto& known = folders()[fd_];
        if (const auto parent = known.find(event.wd); parent != known.end()) watch(parent->second / name);
      }
    }
  }
  return any;
}

}  // namespace loam_core::testing
