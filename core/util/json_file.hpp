#pragma once
// Whole-file writes of the JSON files in the support folder: the folder is created, the bytes go
// to a temporary sibling "NAME.json.tmp", which then replaces the target in one rename. Writers of
// one path are serialised by a lock per path, and those of other processes by an advisory lock on
// its folder, waited for a bounded time, so two writers never share one temporary file and a
// read-change-write cycle loses nothing; the target is unchanged whenever the write fails. A
// user's file that its reader refuses, or that cannot be read, is kept beside it, whole, before
// anything is written over it (kept_copies.hpp).
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/util/result.hpp"

namespace loam_core::util {

// The system's description of an error, then " (os error N)".
std::string os_error_text(const std::error_code& error);
std::string os_error_text(int error_number);

// The temporary sibling a write goes through: the target with its extension replaced by
// "json.tmp" ("settings.json" gives "settings.json.tmp").
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Writes a new file whole and flushes it to the disk, creating it or replacing one of that name.
Result<void> write_flushed_file(const std::filesystem::path& path, std::string_view bytes);

// Whether a file's reader takes its content whole.
using Readable = std::function<bool(std::string_view content)>;

// Writes `bytes` as the whole new content of `target`. Fails with "no folder" when the target has
// no parent folder, with folder_locked_text when another process holds the folder's lock too
// long, else with the failing step's os_error_text. With `readable`, a target whose
// content it refuses, or that read_for_load could not read, is first kept as a new copy
// (keep_copy), and a target that is there but cannot be read is renamed aside as one
// (keep_aside); an empty one has nothing to keep. When the
// copy cannot be made the target is left as it was and the error is the system's.
Result<void> write_json_file(const std::filesystem::path& target, std::string_view bytes,
                             const Readable& readable = {});

// Reads the target's bytes (none when it is missing or cannot be read), keeps the file as
// write_json_file does when `readable` is given, lets `change` make the new content from them and
// writes it, all under the target's lock. `readable` sees the bytes, when there are any, before
// `change` does. An error from `change` ends the operation without writing.
Result<void> update_json_file(
    const std::filesystem::path& target,
    const std::function<Result<std::string>(std::optional<std::string> current)>& change,
    const Readable& readable = {});

// The whole content of a file, or none when it is missing or cannot be read (bigger than any
// file of ours is unread too).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Pauses before another try of a read that was short of descriptors or memory, given the number
// of the try that failed (1 for the first).
using RetryPause = std::function<void(int failed_try)>;
// The tries a load makes while the system is short of descriptors or memory.
inline constexpr int kLoadTries = 4;
// 100 ms after the first failed try, then twice as long after each.
void pause_before_retry(int failed_try);

// What a loader that falls back to defaults read: the whole content; none when the file is
// missing; the system's error number when it is there but could not be read, a shortage of
// descriptors or memory after kLoadTries tries. A file that could not be read is remembered: the
// next write with `readable` keeps it as a copy before writing over it, even when it reads by
// then. A later read here that finds the file, or finds it missing, forgets it.
std::expected<std::optional<std::string>, int> load_file(const std::filesystem::path& path,
                                                         const RetryPause& pause = pause_before_retry);

// load_file without telling a missing file from one that could not be read.
std::optional<std::string> read_for_load(const std::filesystem::path& path);

// How a write waits while a writer of another process holds the folder's lock: it tries again
// after each `pause` until `bound` has passed on `clock`, then fails with folder_locked_text.
struct FolderLockWait {
  std::chrono::milliseconds bound{10'000};
  std::chrono::milliseconds pause{20};
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<void(std::chrono::milliseconds)> sleep;
};
// The wait of every write in this process (the real clock and sleep); tests put their own in.
FolderLockWait& folder_lock_wait();
// "another process kept {folder} locked for {n} s"
std::string folder_locked_text(const std::filesystem::path& folder, std::chrono::milliseconds bound);

}  // namespace loam_core::util
