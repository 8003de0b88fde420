/*
 * Flushes files, folders and whole trees to the disk, and swaps two paths in one step. Tree and
 * folder flushes open each path through sync_path, which hands the descriptor to flush_descriptor,
 * so one place decides what counts as flushed. System error numbers become text where they arise.
 */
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

Result<void> sync_path(const fs::path& path, int flags) {
  // O_NOFOLLOW makes the open fail on a symbolic link, even one put there after sync_tree's lstat.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(os_error_text(errno));
  auto flushed = flush_descriptor(fd);
  ::close(fd);
  return flushed;
}

// The system's exchange of two paths: 0, or its error number.
int swap_paths(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0 ? 0 : errno;
#elif defined(RENAME_EXCHANGE)
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
  (void)a;
  (void)b;
  return ENOSYS;
#endif
}

}  // namespace

bool full_flush_unsupported(int err) {
  // ENOTSUP and EOPNOTSUPP can be one number (both 95 on Linux); a scan allows the duplicate, a
  // switch would not compile.
  for (const auto& cannot : kFullFlushCannot) {
    if (cannot.err == err) return true;
  }
  return false;
}

Result<void> flush_descriptor(int fd) {
#if defined(F_FULLFSYNC)
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
    if (errno == EINTR) continue;
    // Some volumes (network shares, some external drives) cannot; fsync is what they offer.
    if (!full_flush_unsupported(errno)) return fail(os_error_text(errno));
    break;
  }
#endif
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  return {};
}

Result<void> exchange_paths(const fs::path& a, const fs::path& b) {
  const int err = swap_paths(a, b);
  if (err == 0) return {};
  // exchange_unsupported recognises this case by comparing the text, so it must stay exactly
  // kNoExchange.
  if (cannot_exchange(err)) return fail(std::string(kNoExchange));
  return fail(os_error_text(err));
}

// A volume without the swap says EINVAL or ENOTSUP (EOPNOTSUPP where that differs); a system
// without the call ENOSYS.
bool cannot_exchange(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

bool exchange_unsupported(const Result<void>& exchanged) { return !exchanged && exchanged.error() == kNoExchange; }

Result<void> sync_tree(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (S_ISREG(info.st_mode)) return sync_path(path, O_RDONLY);
  // Links, pipes and devices count as done without being opened.
  if (!S_ISDIR(info.st_mode)) return {};
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  // A failed open or step sets ec and ends the loop; the check below tells that from a finished
  // listing.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (auto synced = sync_tree(it->path()); !synced) return synced;
  }
  if (ec) return fail(os_error_text(ec));
  // The folder comes last, after everything its entries name has been flushed.
  return sync_path(path, O_RDONLY | O_DIRECTORY);
}

Result<void> sync_folder(const fs::path& folder) { return sync_path(folder, O_RDONLY | O_DIRECTORY); }

}  // namespace loam_core::util
