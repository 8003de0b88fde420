#pragma once
// Replacing files and folders so that a crash leaves either the old or the new one: an atomic
// exchange of two paths, and copies flushed to the disk before a rename makes them visible.
// Small files are written whole by write_json_file (json_file.hpp).
#include <array>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "core/util/result.hpp"

namespace loam_core::util {

// Swaps what stands at two existing paths in one step, so neither path is ever missing. Both must
// be on one volume. Fails with the system's error text, or kNoExchange where the system has no
// such call (then the caller renames aside and into place instead).
Result<void> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);
inline constexpr std::string_view kNoExchange = "exchanging two paths isn't supported here";

// Whether an exchange_paths failure means the system or the volume cannot exchange at all.
bool exchange_unsupported(const Result<void>& exchanged);

// Whether the exchange call's error number says the system or the volume cannot exchange (then
// exchange_paths fails with kNoExchange), on every platform alike.
bool cannot_exchange(int err);

// Flushes an open file to the disk itself, past the drive's own cache where the system can
// (F_FULLFSYNC), with fsync only where the volume cannot. Fails with the system's error text.
Result<void> flush_descriptor(int fd);

// The errors by which a volume says it cannot F_FULLFSYNC (EINVAL: a command it does not know),
// so fsync is what it offers; any other error is the flush's failure. The administrator's flush
// program takes the same, by name.
struct FlushCannot {
  int err;
  std::string_view name;
};
inline constexpr std::array<FlushCannot, 4> kFullFlushCannot{
    {{ENOTSUP, "ENOTSUP"}, {EOPNOTSUPP, "EOPNOTSUPP"}, {ENOTTY, "ENOTTY"}, {EINVAL, "EINVAL"}}};
bool full_flush_unsupported(int err);

// Flushes every file and folder under `path` (never following symbolic links) to the disk; the
// first failure is the error.
Result<void> sync_tree(const std::filesystem::path& path);

// Flushes a folder's entries (names added, renamed or removed) to the disk.
Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace loam_core::util
