/*
 * Decides what kind of file a download is and gets the wanted application or package out of it.
 * The name's ending is tried first and the file's own bytes second; the format then selects
 * extraction, mounting or, for a package, nothing at all. Archives and mounted images go through
 * the same search, which prefers an application with the right bundle id to a package. What is
 * found on an image is copied out before the image is detached, so a returned path doesn't depend
 * on the mount.
 */
#include "core/update/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/app.hpp"
#include "core/macos.hpp"
#include "core/util/json_file.hpp"
#include "core/util/paths.hpp"
#include "core/util/text.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;

// Five bytes only: an xz header goes on with a zero byte, which a view made from a plain literal
// would stop at anyway.
constexpr std::string_view kXzMagic = "\xFD\x37zXZ";  // FD 37 7A 58 5A

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> endings) {
  for (const auto ending : endings) {
    if (text.ends_with(ending)) return true;
  }
  return false;
}

// Reads up to `count` bytes at `offset`; fewer when the file ends first. None on an error.
std::optional<std::string> read_at(int fd, std::size_t count, off_t offset) {
  // pread may return less than asked, so the loop goes on until the count is reached or the file
  // ends. Asking for 8 bytes of a 3-byte file gives 3, then 0, and the string is cut to 3.
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n =
        ::pread(fd, bytes.data() + got, count - got, offset + static_cast<off_t>(got));
    // A signal interrupted the call before it read anything; the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Owns one descriptor and closes it on every return. It can't be copied, as two owners would close
// the same number twice. A negative value from a failed open is allowed and not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Unmounts a mounted disk image when it goes, so every way out of unpacking detaches it.
class MountedImage {
 public:
  explicit MountedImage(std::string mount_point) : mount_point_(std::move(mount_point)) {}
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;
  ~MountedImage() { macos::detach_dmg(mount_point_); }
  fs::path path() const { return mount_point_; }

 private:
  std::string mount_point_;
};

bool is_package_name(std::string_view name) {
  const auto ext = util::extension(name);
  return ext == "pkg" || ext == "mpkg";
}

Result<Unpacked> find_then_copy(const fs::path& image, const fs::path& into,
                                std::string_view bundle_id) {
  auto mount_point = macos::attach_dmg(image);
  if (!mount_point) return fail(mount_point.error());
  // Created only once attaching has succeeded, so a failed attach detaches nothing. It lives until
  // the function returns, which keeps the volume mounted during both the search and the copy.
  const MountedImage mounted(std::move(*mount_point));
  auto found = find_app_in(mounted.path(), bundle_id);
  if (!found) return found;
  const fs::path& source = path_of(*found);
  const fs::path copy = into / util::file_name(source.native()).value_or("");
  auto copied =
      macos::run_ok(std::string(util::tool::ditto), {util::display(source), util::display(copy)});
  if (!copied) return fail(copied.error());
  // The result names the copy, as the path on the volume is gone once the image is detached.
  if (std::holds_alternative<unpacked::App>(*found)) return unpacked::App{copy};
  return unpacked::Pkg{copy};
}

}  // namespace

const fs::path& path_of(const Unpacked& unpacked) {
  // The reference return type is spelled out because a lambda would otherwise return a copy, and
  // the caller would get a reference to a temporary. The result is valid only as long as the
  // variant it came from.
  return std::visit([](const auto& item) -> const fs::path& { return item.path; }, unpacked);
}

std::optional<Format> format_from_name(const fs::path& file) {
  const std::string lower = util::lower_case(util::display(file));
  if (lower.ends_with(".zip")) return Format::zip;
  if (lower.ends_with(".dmg")) return Format::disk_image;
  // Both endings are needed: "a.mpkg" doesn't end with ".pkg", since the dot has to match too.
  if (ends_with_any(lower, {".pkg", ".mpkg"})) return Format::package;
  if (ends_with_any(lower, {".tar.gz", ".tgz", ".tar.bz2", ".tbz", ".tar.xz", ".txz"})) {
    return Format::tar;
  }
  return std::nullopt;
}

std::optional<Format> format_from_contents(const fs::path& file) {
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  // Asks about the descriptor already open, so the answer concerns the file that is then read. A
  // folder can be opened too and is turned away here.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto head = read_at(fd.get(), 8, 0);
  if (!head) return std::nullopt;
  if (head->starts_with(std::string_view("PK\x03\x04", 4))) return Format::zip;
  if (head->starts_with("xar!")) return Format::package;
  // A disk image ends with a 512-byte trailer that begins "koly".
  if (info.st_size >= 512) {
    const auto trailer = read_at(fd.get(), 4, info.st_size - 512);
    if (!trailer) return std::nullopt;
    if (*trailer == "koly") return Format::disk_image;
  }
  // Comes after the trailer check, because a disk image may itself begin with compressed data. The
  // bytes show only the compression; whether a tar archive is inside comes out when tar extracts
  // it.
  if (head->starts_with("\x1F\x8B") || head->starts_with("BZh") || head->starts_with(kXzMagic)) {
    return Format::tar;
  }
  return std::nullopt;
}

Result<Format> download_format(const fs::path& file) {
  if (auto by_name = format_from_name(file)) return *by_name;
  if (auto by_contents = format_from_contents(file)) return *by_contents;
  return fail("Loam doesn't recognise this download's format");
}

std::optional<fs::path> search_app(const fs::path& folder, std::string_view bundle_id,
                                   unsigned depth) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> subfolders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    // symlink_status describes the entry itself, where status would follow a link; only after
    // links are ruled out is the entry asked whether it is a folder.
    const auto own = entry.symlink_status(ec);
    if (ec || own.type() == fs::file_type::unknown || fs::is_symlink(own)) continue;
    const auto details = entry.status(ec);
    if (ec || !fs::is_directory(details)) continue;
    const auto& path = entry.path();
    // A bundle with another id, or one that can't be read, is dropped here and never queued as a
    // subfolder, so nothing nested inside it can match.
    if (util::extension(path.native()) == "app") {
      if (auto app = app::InstalledApp::read(path); app && app->bundle_id == bundle_id) return path;
    } else if (depth < 2) {
      subfolders.push_back(path);
    }
  }
  // Runs after the whole folder has been read, which is what puts its own bundles first. Among
  // subfolders the order is the directory's, which isn't sorted.
  for (const auto& subfolder : subfolders) {
    if (auto found = search_app(subfolder, bundle_id, depth + 1)) return found;
  }
  return std::nullopt;
}

Result<Unpacked> find_app_in(const fs::path& folder, std::string_view bundle_id) {
  if (auto app = search_app(folder, bundle_id, 0)) return unpacked::App{*app};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(util::os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(util::os_error_text(ec));
    const auto& entry = *it;
    // The extension is compared as written, so "Readme.PKG" is not a package here, although
    // format_from_name accepts a download with that ending.
    if (!is_package_name(entry.path().filename().native())) continue;
    // A file or a folder; a symbolic link could lead anywhere on the disk.
    const auto own = entry.symlink_status(ec);
    if (!ec && (fs::is_regular_file(own) || fs::is_directory(own))) {
      return unpacked::Pkg{entry.path()};
    }
  }
  return fail("the download doesn't contain this app");
}

Result<Unpacked> unpack(Format format, const fs::path& file, const fs::path& into,
                        std::string_view bundle_id) {
  switch (format) {
    case Format::zip:
    case Format::tar: {
      // tar works out the compression itself, so gzip, bzip2 and xz archives share one command.
      const auto extracted =
          format == Format::zip
              ? macos::run_ok(std::string(util::tool::ditto),
                              {"-x", "-k", util::display(file), util::display(into)})
              : macos::run_ok(std::string(util::tool::tar),
                              {"-xf", util::display(file), "-C", util::display(into)});
      if (!extracted) return fail(extracted.error());
      return find_app_in(into, bundle_id);
    }
    case Format::disk_image:
      return find_then_copy(file, into, bundle_id);
    case Format::package:
      // The download is the package, so `into` stays as it was.
      return unpacked::Pkg{file};
  }
  // Reached only with a value outside the enumeration, since each enumerator returns above.
  std::abort();
}

}  // namespace loam_core::update
