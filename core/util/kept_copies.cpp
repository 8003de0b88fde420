#include "core/util/kept_copies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "core/util/durable.hpp"
#include "core/util/json_file.hpp"

namespace loam_core::util {
namespace {

namespace fs = std::filesystem;

// Names that race with another writer of the folder are tried again, a bounded number of times.
constexpr int kNameAttempts = 100;
// Numbers past this many digits are no kept copies of ours.
constexpr std::size_t kMaxDigits = 9;

std::string kept_prefix(const fs::path& target) { return target.filename().native() + ".damaged"; }

// The number of a kept name: 1 for "NAME.damaged", N for "NAME.damaged.N"; none for any other.
std::optional<std::uint64_t> kept_number(const std::string& name, const std::string& prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = std::string_view(name).substr(prefix.size());
  if (rest.empty()) return 1;
  if (rest.size() < 2 || rest.size() > kMaxDigits + 1 || rest.front() != '.') return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : rest.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n < 2) return std::nullopt;
  return n;
}

struct Kept {
  std::uint64_t number;
  fs::path path;
  bool copy;  // not a folder
};

// Every entry of the folder under a kept name, oldest (lowest number) first.
std::vector<Kept> kept_entries(const fs::path& target) {
  const auto prefix = kept_prefix(target);
  std::vector<Kept> found;
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto number = kept_number(it->path().filename().native(), prefix);
    if (!number) continue;
    std::error_code type_ec;
    found.push_back({*number, it->path(), !it->is_directory(type_ec) || it->is_symlink(type_ec)});
  }
  std::ranges::sort(found, {}, &Kept::number);
  return found;
}

fs::path next_kept_name(const fs::path& target) {
  const auto taken = kept_entries(target);
  const auto name = kept_prefix(target);
  if (taken.empty()) return target.parent_path() / name;
  return target.parent_path() / (name + "." + std::to_string(taken.back().number + 1));
}

// Renames `from` to `to` only while nothing stands at `to`; EEXIST when something does.
int rename_without_replacing(const fs::path& from, const fs::path& to) {
#if defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
#endif
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // A volume that cannot rename that way: a second link fails just the same when `to` stands.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  // Nor link it (another user's file, or a volume without links): a plain rename once nothing
  // stands there; the writers of this file in this process wait for each other.
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) return errno;
  struct stat taken {};
  if (::lstat(to.c_str(), &taken) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Moves `from` to a new kept name of `target`, flushes the folder and drops the oldest copies
// beyond the cap.
Result<fs::path> move_to_kept_name(const fs::path& target, const fs::path& from, const BeforeKeeping& before) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const auto kept = next_kept_name(target);
    if (before) before(kept);
    const int error = rename_without_replacing(from, kept);
    if (error == EEXIST) continue;
    if (error != 0) return fail(os_error_text(error));
    if (auto synced = sync_folder(target.parent_path()); !synced) return fail(std::move(synced.error()));
    auto copies = kept_copies(target);
    std::error_code ec;
    for (std::size_t i = 0; i + kMaxKeptCopies < copies.size(); ++i) fs::remove(copies[i], ec);
    return kept;
  }
  return fail(os_error_text(EEXIST));
}

}  // namespace

std::vector<fs::path> kept_copies(const fs::path& target) {
  std::vector<fs::path> copies;
  for (auto& kept : kept_entries(target)) {
    if (kept.copy) copies.push_back(std::move(kept.path));
  }
  return copies;
}

Result<fs::path> keep_copy(const fs::path& target, std::string_view bytes, const BeforeKeeping& before_keeping) {
  const fs::path temporary = target.parent_path() / (kept_prefix(target) + ".tmp");
  // A cut after a copy was linked to its kept name leaves this name on the kept copy's file: the
  // name goes first, so the write makes a new file.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  auto written = write_flushed_file(temporary, bytes);
  if (written) {
    auto kept = move_to_kept_name(target, temporary, before_keeping);
    if (kept) return kept;
    written = fail(std::move(kept.error()));
  }
  ::unlink(temporary.c_str());
  return fail(std::move(written.error()));
}

Result<fs::path> keep_aside(const fs::path& target, const BeforeKeeping& before_keeping) {
  return move_to_kept_name(target, target, before_keeping);
}

}  // namespace loam_core::util
