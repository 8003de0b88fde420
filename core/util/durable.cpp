#include "core/util/durable.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/util/json_file.hpp"

namespace loam_core::util {
namespace {

namespace fs = std::filesystem;

void sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<void> exchange_paths(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) != 0) return fail(os_error_text(errno));
  return {};
#elif defined(RENAME_EXCHANGE)
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    // A volume that cannot exchange says EINVAL; an old kernel ENOSYS.
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return fail(std::string(kNoExchange));
    return fail(os_error_text(errno));
  }
  return {};
#else
  (void)a;
  (void)b;
  return fail(std::string(kNoExchange));
#endif
}

bool exchange_unsupported(const Result<void>& exchanged) { return !exchanged && exchanged.error() == kNoExchange; }

Result<void> write_file_whole(const fs::path& target, std::string_view bytes) {
  if (!target.has_parent_path()) return fail("no folder");
  fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".tmp");
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  int err = 0;
  while (err == 0 && !bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) err = errno;
    else bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    return fail(os_error_text(err));
  }
  sync_folder(target.parent_path());
  return {};
}

void sync_tree(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (S_ISREG(info.st_mode)) return sync_path(path, O_RDONLY);
  if (!S_ISDIR(info.st_mode)) return;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) sync_tree(it->path());
  sync_path(path, O_RDONLY | O_DIRECTORY);
}

void sync_folder(const fs::path& folder) { sync_path(folder, O_RDONLY | O_DIRECTORY); }

}  // namespace loam_core::util
