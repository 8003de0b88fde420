#include "core/testing/unholdable_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/update/installer_lock.hpp"

namespace loam_core::testing {
namespace {

namespace fs = std::filesystem;

// A new file at `temporary`, locked.
int locked_file(const fs::path& temporary) {
  std::error_code ignored;
  fs::remove(temporary, ignored);
  const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::flock(fd, LOCK_EX);
  return fd;
}

}  // namespace

const UnholdableLock::Case UnholdableLock::kCases[3] = {
    {"a link", Kind::link, "Loam can't lock its installer: Too many levels of symbolic links (os error 40)"},
    {"a folder", Kind::folder, "Loam can't lock its installer: Is a directory (os error 21)"},
    {"replaced at every look", Kind::replaced, "Loam can't lock its installer: its lock file keeps being replaced"},
};

UnholdableLock::UnholdableLock(const fs::path& staging, Kind kind) : file_(update::installer_lock_file(staging)) {
  fs::create_directories(file_.parent_path());
  switch (kind) {
    case Kind::link:
      fs::create_symlink(file_.parent_path() / "elsewhere", file_);
      return;
    case Kind::folder:
      fs::create_directory(file_);
      return;
    case Kind::replaced:
      break;
  }
  // A waiter wakes only when the file it waited for has been replaced: it never holds the one at
  // the path. Replaced until the end of the scope, so a waiter never waits for ever.
  const fs::path next = file_.string() + ".next";
  held_ = locked_file(next);
  fs::rename(next, file_);
  replacer_ = std::thread([this, next] {
    while (!done_) {
      const int fd = locked_file(next);
      std::error_code ignored;
      fs::rename(next, file_, ignored);
      ::close(held_);
      held_ = fd;
    }
  });
}

UnholdableLock::~UnholdableLock() {
  done_ = true;
  if (replacer_.joinable()) replacer_.join();
  if (held_ >= 0) ::close(held_);
  std::error_code ignored;
  fs::remove(file_, ignored);
}

}  // namespace loam_core::testing
