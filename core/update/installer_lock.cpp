#include "core/update/installer_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>

#include "core/update/recovery.hpp"
#include "core/util/json_file.hpp"
#include "core/util/process.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;

// Opens the lock file. Never at the number the children get it as: a descriptor duplicated onto
// its own number keeps close-on-exec on macOS, so the children would get no lock.
int open_lock_file(const fs::path& file) {
  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd != util::kKeptDescriptor) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, util::kKeptDescriptor + 1);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

bool take_file_lock(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Whether the open file is still the one at `file`: a lock file deleted or replaced while its lock
// was held is one nobody else will ever wait for.
bool still_at(int fd, const fs::path& file) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Why the lock file was not locked: the system's error number (0 when there is none) and text.
struct LockFailure {
  int error_number;
  std::string text;
};

// Opens and locks the lock file of `staging`, again while the file locked is no longer the one at
// its path. The failure says why it cannot be held (EWOULDBLOCK while another holds it).
std::expected<int, LockFailure> lock_file(const fs::path& staging, int how) {
  const fs::path file = installer_lock_file(staging);
  // Bounded only against a path that changes at every look; each round waits for the lock.
  for (int round = 0; round < 100; ++round) {
    const int fd = open_lock_file(file);
    if (fd < 0) return std::unexpected(LockFailure{errno, util::os_error_text(errno)});
    if (!take_file_lock(fd, how)) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(LockFailure{err, util::os_error_text(err)});
    }
    if (still_at(fd, file)) return fd;
    ::close(fd);
  }
  return std::unexpected(LockFailure{0, "its lock file keeps being replaced"});
}

}  // namespace

fs::path installer_lock_file(const fs::path& staging) {
  const fs::path named = staging.has_filename() ? staging : staging.parent_path();
  // Where no cleaning of the caches reaches, so a script left running keeps its lock even when
  // the caches are emptied: the support folder that holds the notes.
  const fs::path notes = notes_dir(named);
  return (notes == named ? named.parent_path() : notes.parent_path()) / "installer.lock";
}

InstallerLock::InstallerLock() : lock_(installer_mutex()) { ++installer_generation(); }

InstallerLock::InstallerLock(const fs::path& staging) : lock_(installer_mutex()) {
  if (auto locked = lock_file(staging, LOCK_EX)) fd_ = *locked;
  else failure_ = std::move(locked.error().text);
  util::set_kept_descriptor(fd_);
  ++installer_generation();
}

InstallerLock::InstallerLock(const fs::path& staging, NoWait) : lock_(installer_mutex(), std::try_to_lock) {
  if (!lock_.owns_lock()) return;
  // Held by another, or not to be held at all: either way not free.
  auto locked = lock_file(staging, LOCK_EX | LOCK_NB);
  if (!locked) {
    lock_.unlock();
    if (locked.error().error_number != EWOULDBLOCK) failure_ = std::move(locked.error().text);
    return;
  }
  fd_ = *locked;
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

Result<std::unique_ptr<InstallerLock>> InstallerLock::take(const fs::path& staging) {
  auto lock = std::make_unique<InstallerLock>(staging);
  if (lock->failure_) return fail(std::string(kCannotLock) + *lock->failure_);
  return lock;
}

std::unique_ptr<InstallerLock> InstallerLock::try_take(const fs::path& staging) {
  std::unique_ptr<InstallerLock> lock(new InstallerLock(staging, NoWait{}));
  if (!lock->lock_.owns_lock()) return nullptr;
  return lock;
}

Result<std::unique_ptr<InstallerLock>> InstallerLock::try_take_or_fail(const fs::path& staging) {
  std::unique_ptr<InstallerLock> lock(new InstallerLock(staging, NoWait{}));
  if (lock->failure_) return fail(std::string(kCannotLock) + *lock->failure_);
  if (!lock->lock_.owns_lock()) return nullptr;
  return lock;
}

}  // namespace loam_core::update
