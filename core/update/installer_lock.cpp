#include "core/update/installer_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/process.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;

int open_lock_file(const fs::path& staging) {
  const fs::path file = installer_lock_file(staging);
  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);
  return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool take_file_lock(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

fs::path installer_lock_file(const fs::path& staging) {
  const fs::path named = staging.has_filename() ? staging : staging.parent_path();
  return named.parent_path() / "installer.lock";
}

InstallerLock::InstallerLock() : lock_(installer_mutex()) { ++installer_generation(); }

InstallerLock::InstallerLock(const fs::path& staging) : lock_(installer_mutex()), fd_(open_lock_file(staging)) {
  // A lock file that cannot be locked leaves this process's lock as all there is.
  if (fd_ >= 0 && !take_file_lock(fd_, LOCK_EX)) {
    ::close(fd_);
    fd_ = -1;
  }
  util::set_kept_descriptor(fd_);
  ++installer_generation();
}

InstallerLock::InstallerLock(const fs::path& staging, NoWait) : lock_(installer_mutex(), std::try_to_lock) {
  if (!lock_.owns_lock()) return;
  fd_ = open_lock_file(staging);
  if (fd_ >= 0 && !take_file_lock(fd_, LOCK_EX | LOCK_NB)) {
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd_);
    fd_ = -1;
    if (busy) {
      lock_.unlock();
      return;
    }
  }
  util::set_kept_descriptor(fd_);
  ++installer_generation();
}

InstallerLock::~InstallerLock() {
  if (!lock_.owns_lock()) return;
  ++installer_generation();
  util::set_kept_descriptor(-1);
  // Closing, never unlocking: a program that kept the descriptor holds the lock until it ends.
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<InstallerLock> InstallerLock::try_take(const fs::path& staging) {
  std::unique_ptr<InstallerLock> lock(new InstallerLock(staging, NoWait{}));
  if (!lock->lock_.owns_lock()) return nullptr;
  return lock;
}

}  // namespace loam_core::update
