#include "core/update/copy_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kSetId = S_ISUID | S_ISGID;

// What a bundle's removal takes last.
constexpr std::string_view kInfoPlist = "Contents/Info.plist";

// How the folder holding the copy is opened: to look names up in, which a folder the user may
// search but not read allows too.
#if defined(O_PATH)
constexpr int kLookUpOnly = O_PATH;
#elif defined(O_SEARCH)
constexpr int kLookUpOnly = O_SEARCH;
#else
constexpr int kLookUpOnly = O_RDONLY;
#endif

// A descriptor, closed when it goes.
class Held {
 public:
  explicit Held(int fd) : fd_(fd) {}
  Held(Held&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held& operator=(Held&&) = delete;
  ~Held() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the folder held by `folder` is where a volume is mounted, where the system tells: a
// folder of the same volume mounted there again shows no other device.
bool mount_point(int folder) {
#if defined(STATX_ATTR_MOUNT_ROOT)
  struct statx info {};
  return ::statx(folder, "", AT_EMPTY_PATH, 0, &info) == 0 && (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
  (void)folder;
  return false;
#endif
}

// The names in the folder held by `folder`, sorted; the error when it cannot be read.
int names_in(int folder, std::vector<std::string>& names) {
  // A descriptor of the listing's own, so each listing starts at the first name.
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return errno;
  DIR* listing = ::fdopendir(own);
  if (listing == nullptr) {
    const int err = errno;
    ::close(own);
    return err;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(listing);
  std::ranges::sort(names);
  return err;
}

// One removal of a copy on the volume `volume`, with the rights of the user it runs as. It goes
// on past what it cannot remove, and keeps the first error.
class Removal {
 public:
  explicit Removal(dev_t volume) : volume_(volume) {}

  // The entry `name` in the folder held by `folder`, as it stands (a link itself); false when
  // it is gone.
  bool look_up(int folder, const std::string& name, struct stat& listed) {
    if (::fstatat(folder, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) == 0) return true;
    failed(errno);
    return false;
  }

  // Holds the folder `name` of the folder held by `parent`, listed as `listed`: never through a
  // link, never one on another volume (a volume mounted inside the copy stays whole), never
  // another folder that took the name meanwhile. A folder of the user's that the user may not
  // read or change is opened to the user; through its handle where the user may open it.
  Held open_folder(int parent, const std::string& name, const struct stat& listed) {
    if (listed.st_dev != volume_) {
      failed(EXDEV);
      return Held(-1);
    }
    const auto open = [&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); };
    int fd = open();
    if (fd < 0 && errno == EACCES && listed.st_uid == user_ &&
        ::fchmodat(parent, name.c_str(), (listed.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
      fd = open();
    }
    Held folder(fd);
    if (!folder) {
      failed(errno);
      return folder;
    }
    struct stat held {};
    if (::fstat(folder.get(), &held) != 0 || !same_entry(held, listed)) {
      failed(EBUSY);
      return Held(-1);
    }
    if (mount_point(folder.get())) {
      failed(EXDEV);
      return Held(-1);
    }
    if (held.st_uid == user_ && ::faccessat(folder.get(), ".", R_OK | W_OK | X_OK, AT_EACCESS) != 0 &&
        ::fchmod(folder.get(), (held.st_mode & 07777) | S_IRWXU) != 0) {
      failed(errno);
    }
    return folder;
  }

  // Takes the set-id bits from `name` in the folder held by `folder`, listed as `listed`, when it
  // is a file of the user's that has them: through a handle checked to be that very file, so no
  // other name of it keeps them. A file its owner may not read is changed by its name, never
  // through a link (only the user's own files can change so). False while it keeps them.
  bool disarm(int folder, const std::string& name, const struct stat& listed) {
    if (!S_ISREG(listed.st_mode) || listed.st_uid != user_ || (listed.st_mode & kSetId) == 0) return true;
    const Held file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    if (!file) {
      if (errno != EACCES) return failed(errno), false;
      if (::fchmodat(folder, name.c_str(), listed.st_mode & 07777 & ~kSetId, AT_SYMLINK_NOFOLLOW) != 0) {
        return failed(errno), false;
      }
      if (!look_up(folder, name, held)) return false;
    } else {
      if (::fstat(file.get(), &held) != 0) return failed(errno), false;
      if (same_entry(held, listed) && S_ISREG(held.st_mode) && (held.st_mode & kSetId) != 0 &&
          ::fchmod(file.get(), held.st_mode & 07777 & ~kSetId) == 0) {
        held.st_mode &= ~kSetId;
      }
    }
    if (same_entry(held, listed) && (held.st_mode & kSetId) == 0) return true;
    return failed(EBUSY), false;
  }

  // The first pass: the set-id bits of every file of the user's under the folder held by
  // `folder`, before anything is removed.
  void disarm_all(int folder) {
    std::vector<std::string> names;
    if (const int err = names_in(folder, names)) failed(err);
    for (const auto& name : names) {
      struct stat listed {};
      if (!look_up(folder, name, listed)) continue;
      if (!S_ISDIR(listed.st_mode)) {
        (void)disarm(folder, name, listed);
      } else if (const Held inner = open_folder(folder, name, listed)) {
        disarm_all(inner.get());
      }
    }
  }

  // Removes everything in the folder held by `folder` but the entry at the relative path `keep`
  // (and the folders on the way to it); each set-id file without its bits before its name goes.
  void empty(int folder, std::string_view keep) {
    const auto slash = keep.find('/');
    const std::string_view head = keep.substr(0, slash);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : keep.substr(slash + 1);
    std::vector<std::string> names;
    if (const int err = names_in(folder, names)) failed(err);
    for (const auto& name : names) {
      const bool on_the_way = !keep.empty() && name == head;
      if (on_the_way && rest.empty()) continue;
      struct stat listed {};
      if (!look_up(folder, name, listed)) continue;
      if (!S_ISDIR(listed.st_mode)) {
        if (disarm(folder, name, listed)) remove(folder, name, 0);
        continue;
      }
      if (const Held inner = open_folder(folder, name, listed)) {
        empty(inner.get(), on_the_way ? rest : std::string_view());
      } else {
        continue;
      }
      if (!on_the_way) remove(folder, name, AT_REMOVEDIR);
    }
  }

  void remove(int folder, const std::string& name, int flags) {
    if (::unlinkat(folder, name.c_str(), flags) != 0) failed(errno);
  }

  std::error_code error() const { return error_ == 0 ? std::error_code() : std::error_code(error_, std::generic_category()); }

 private:
  // What went already is no failure.
  void failed(int err) {
    if (error_ == 0 && err != ENOENT) error_ = err;
  }

  dev_t volume_;
  uid_t user_ = ::geteuid();
  int error_ = 0;
};

std::error_code system_error(int err) {
  return err == ENOENT ? std::error_code() : std::error_code(err, std::generic_category());
}

}  // namespace

std::error_code remove_copy(const fs::path& path) {
  const fs::path named = path.has_filename() ? path : path.parent_path();
  const fs::path holder = named.has_parent_path() ? named.parent_path() : fs::path(".");
  const std::string name = named.filename().string();
  const Held folder(::open(holder.c_str(), kLookUpOnly | O_DIRECTORY | O_CLOEXEC));
  struct stat there {};
  struct stat volume {};
  if (!folder || ::fstat(folder.get(), &volume) != 0 || ::fstatat(folder.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    return system_error(errno);
  }
  // The copy is on the volume of the folder holding it, as every move of a copy is a rename.
  Removal removal(volume.st_dev);
  if (!S_ISDIR(there.st_mode)) {
    if (removal.disarm(folder.get(), name, there)) removal.remove(folder.get(), name, 0);
    return removal.error();
  }
  if (const Held copy = removal.open_folder(folder.get(), name, there)) {
    removal.disarm_all(copy.get());
    removal.empty(copy.get(), kInfoPlist);
    // The Info.plist only once all else went: what stays still reads as the application.
    if (!removal.error()) {
      removal.empty(copy.get(), {});
      removal.remove(folder.get(), name, AT_REMOVEDIR);
    }
  }
  return removal.error();
}

}  // namespace loam_core::update
