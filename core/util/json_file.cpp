#include "core/util/json_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "core/util/durable.hpp"
#include "core/util/kept_copies.hpp"

namespace loam_core::util {
namespace {

// Far above what settings, state or history grow to: a file bigger than this is no file of ours.
constexpr std::size_t kMaxFileBytes = 64u << 20;

// One mutex per target path, alive while someone holds or waits for it.
class PathLocks {
  struct Slot {
    std::mutex mutex;
    std::size_t users = 0;
  };

 public:
  class Guard {
   public:
    Guard(PathLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) {
      {
        std::lock_guard lock(locks_.guard_);
        slot_ = &locks_.slots_[key_];
        ++slot_->users;
      }
      slot_->mutex.lock();
    }
    ~Guard() {
      slot_->mutex.unlock();
      std::lock_guard lock(locks_.guard_);
      if (--slot_->users == 0) locks_.slots_.erase(key_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    PathLocks& locks_;
    std::string key_;
    Slot* slot_ = nullptr;
  };

 private:
  std::mutex guard_;
  std::map<std::string, Slot> slots_;
};

PathLocks& path_locks() {
  static PathLocks locks;
  return locks;
}

// Writers in other processes (another Loam) wait too: an advisory lock on the target's folder,
// held from the read to the rename, waited for as folder_lock_wait() says. Where the folder
// cannot be opened or locked, the write goes on as in one process.
class FolderLock {
 public:
  // The lock held, or folder_locked_text when another process held it past the bound.
  static Result<std::unique_ptr<FolderLock>> take(const std::filesystem::path& target) {
    auto lock = std::unique_ptr<FolderLock>(new FolderLock());
    const auto folder = target.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    lock->fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock->fd_ < 0) return lock;
    const FolderLockWait& wait = folder_lock_wait();
    const auto now = [&] { return wait.clock ? wait.clock() : std::chrono::steady_clock::now(); };
    const auto deadline = now() + wait.bound;
    for (;;) {
      if (::flock(lock->fd_, LOCK_EX | LOCK_NB) == 0) return lock;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return lock;
      if (now() >= deadline) return fail(folder_locked_text(folder, wait.bound));
      if (wait.sleep) {
        wait.sleep(wait.pause);
      } else {
        std::this_thread::sleep_for(wait.pause);
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  FolderLock() = default;
  int fd_ = -1;
};

// The files read_for_load found there but could not read, by lock key.
class FailedLoads {
 public:
  void note(const std::string& key, bool failed) {
    std::lock_guard lock(mutex_);
    if (failed) keys_.insert(key);
    else keys_.erase(key);
  }
  bool contains(const std::string& key) {
    std::lock_guard lock(mutex_);
    return keys_.contains(key);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> keys_;
};

FailedLoads& failed_loads() {
  static FailedLoads loads;
  return loads;
}

// Two spellings of one path share a lock.
std::string lock_key(const std::filesystem::path& target) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(target, ec);
  if (ec) return target.lexically_normal().native();
  return absolute.lexically_normal().native();
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes `bytes` through `temporary`, then renames it over `target`; the caller holds the
// target's lock.
Result<void> write_through(const std::filesystem::path& target, const std::filesystem::path& temporary,
                           std::string_view bytes) {
  if (!target.has_parent_path()) return fail("no folder");
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return fail(os_error_text(ec));
  if (auto written = write_flushed_file(temporary, bytes); !written) return written;
  if (std::rename(temporary.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  return sync_folder(target.parent_path());  // the rename itself reaches the disk too
}

Result<void> write_locked(const std::filesystem::path& target, std::string_view bytes) {
  return write_through(target, temporary_sibling(target), bytes);
}

// The whole content of a file; none when it is missing, the system's error number when it is
// there but cannot be read.
std::expected<std::optional<std::string>, int> read_existing(const std::filesystem::path& path) {
  // Opened without waiting: a pipe in the file's place never holds Loam up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(errno);
  }
  // Only a regular file holds a content; a pipe or a device is there but cannot be read.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return std::unexpected(error);
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    // Bigger than any file of ours: there, but not read.
    if (content.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return std::unexpected(EFBIG);
    }
    try {
      content.append(buffer, static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      ::close(fd);
      return std::unexpected(ENOMEM);
    }
  }
  ::close(fd);
  return std::optional(std::move(content));
}

// Errors that say the system is short of something, not that the file cannot be read.
bool is_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS || error == EAGAIN;
}

// current_kept's work; `unloaded` when the target failed to load.
Result<std::optional<std::string>> current_or_kept(const std::filesystem::path& target, const Readable& readable,
                                                   bool unloaded) {
  auto current = read_existing(target);
  if (!current) {
    // Out of descriptors or memory, the file is as readable as ever: the write waits for them.
    if (is_shortage(current.error())) return fail(os_error_text(current.error()));
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(target, ec);
    // A folder in the file's place is no file of the user's: it stays, and the write fails.
    if (ec || std::filesystem::is_directory(status)) return fail(os_error_text(current.error()));
    const bool empty =
        std::filesystem::is_regular_file(status) && std::filesystem::file_size(target, ec) == 0 && !ec;
    if (!empty) {
      if (auto aside = keep_aside(target); !aside) return fail(std::move(aside.error()));
    }
    return std::optional<std::string>();
  }
  if (!*current || (*current)->empty()) return std::move(*current);
  if (readable(**current) && !unloaded) return std::move(*current);
  if (auto kept = keep_copy(target, **current); !kept) return fail(std::move(kept.error()));
  return std::move(*current);
}

// The target's content before it is written over. With `readable`, content it refuses, or that
// failed to load, is first kept as a new copy, and a file that is there but cannot be read is
// renamed aside and counts as missing; an empty file has nothing to keep. Without `readable`
// nothing is kept and a file that cannot be read counts as missing. The caller holds the target's
// lock.
Result<std::optional<std::string>> current_kept(const std::filesystem::path& target, const Readable& readable) {
  if (!readable) return read_whole_file(target);
  const auto key = lock_key(target);
  auto current = current_or_kept(target, readable, failed_loads().contains(key));
  if (current) failed_loads().note(key, false);  // nothing unkept stands there any more
  return current;
}

}  // namespace

Result<void> write_flushed_file(const std::filesystem::path& path, std::string_view bytes) {
  // Always a new file: a pipe, a device or a link left in this name is never opened.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  auto written = write_all(fd, bytes);
  // The bytes reach the disk before a rename makes them a file's content.
  if (written) written = flush_descriptor(fd);
  if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
  return written;
}

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  auto temporary = target;
  temporary.replace_extension("json.tmp");
  return temporary;
}

Result<void> write_json_file(const std::filesystem::path& target, std::string_view bytes,
                             const Readable& readable) {
  if (!target.has_parent_path()) return fail("no folder");
  PathLocks::Guard guard(path_locks(), lock_key(target));
  const auto others = FolderLock::take(target);
  if (!others) return fail(std::move(others.error()));
  if (readable) {
    if (auto current = current_kept(target, readable); !current) return fail(std::move(current.error()));
  }
  return write_locked(target, bytes);
}

Result<void> update_json_file(
    const std::filesystem::path& target,
    const std::function<Result<std::string>(std::optional<std::string> current)>& change,
    const Readable& readable) {
  if (!target.has_parent_path()) return fail("no folder");
  PathLocks::Guard guard(path_locks(), lock_key(target));
  const auto others = FolderLock::take(target);
  if (!others) return fail(std::move(others.error()));
  auto current = current_kept(target, readable);
  if (!current) return fail(std::move(current.error()));
  auto bytes = change(std::move(*current));
  if (!bytes) return fail(std::move(bytes.error()));
  return write_locked(target, *bytes);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto content = read_existing(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

void pause_before_retry(int failed_try) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100) * (1 << (failed_try - 1)));
}

std::expected<std::optional<std::string>, int> load_file(const std::filesystem::path& path, const RetryPause& pause) {
  const auto key = lock_key(path);
  for (int attempt = 1;; ++attempt) {
    std::expected<std::optional<std::string>, int> content;
    {
      PathLocks::Guard guard(path_locks(), key);
      content = read_existing(path);
      failed_loads().note(key, !content);
    }
    // Short of descriptors or memory, the file may read in a moment.
    if (content || !is_shortage(content.error()) || attempt == kLoadTries) return content;
    pause(attempt);
  }
}

std::optional<std::string> read_for_load(const std::filesystem::path& path) {
  auto content = load_file(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

FolderLockWait& folder_lock_wait() {
  static FolderLockWait wait;
  return wait;
}

std::string folder_locked_text(const std::filesystem::path& folder, std::chrono::milliseconds bound) {
  return "another process kept " + folder.string() + " locked for " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s";
}

}  // namespace loam_core::util
