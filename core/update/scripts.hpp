#pragma once
// The shell scripts that replace installed applications and install packages. Each step
// prints one result line, "LOAM-OK {n}" or "LOAM-FAIL {n} {message}", so one run of a script
// (with or without the administrator prompt) tells the outcome of every step.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/util/result.hpp"

namespace loam_core::update {

struct CommitStep {
  // Moves `current` to `aside` (its hidden sibling), renames a whole new copy of `new_bundle` into
  // its place and removes the aside copy; when the copy cannot go in, the installed bundle is put
  // back. With the user's rights Loam copies the new bundle beside the place before the script
  // (copy_beside); the administrator's script copies it itself, into a folder only root can
  // enter, checks it is the bundle Loam verified, gives it the installed copy's owner and
  // flushes it, all in one run of the file program.
  struct Replace {
    std::filesystem::path new_bundle;
    std::filesystem::path current;
    std::filesystem::path aside;
    // Where recovery finds the note naming `current`; beside `aside` when empty. Not in the script.
    std::filesystem::path note{};
    // The script runs with the administrator's rights.
    bool admin = false;
    // For the administrator's script: the bundle Loam verified, as code_identity gives it; root
    // installs no other. Empty: none could be read, and the copy fails.
    std::string identity{};
    // For the administrator's script: the installed copy as Loam read it when it backed it up
    // (file_id); root replaces no other. Empty: none was read, and the step fails.
    std::string installed_id{};
    bool operator==(const Replace&) const = default;
  };
  // Installs an installer package on the start-up volume.
  struct Package {
    std::filesystem::path pkg;
    bool operator==(const Package&) const = default;
  };

  std::uint64_t n = 0;  // the index printed on the step's result line
  std::variant<Replace, Package> kind;

  bool operator==(const CommitStep&) const = default;
};

// One result line: no message for success, the step's message for a failure.
struct ScriptResult {
  std::uint64_t n = 0;
  std::optional<std::string> message;

  bool operator==(const ScriptResult&) const = default;
};

// A Replace step's failures after the old version was moved aside: put back, or not.
inline constexpr std::string_view kCopyFailed = "Copying the new version failed; the old one was put back";
inline constexpr std::string_view kNotPutBack =
    "Copying the new version failed and the old one couldn't be put back; Loam keeps it and puts it back when "
    "it next starts";
// The same for the administrator's script: recovery may need the password to put it back.
inline constexpr std::string_view kNotPutBackByAdmin =
    "Copying the new version failed and the old one couldn't be put back; Loam keeps it and puts it back when "
    "it next starts or, if that needs your password, when you next update or roll back an app";

// The script text for the steps, in their order.
std::string commit_script(const std::vector<CommitStep>& steps);

// The lines that replace one bundle, ending in "LOAM-OK {n}" or "LOAM-FAIL {n} …": a whole new
// copy, flushed to the disk, waits beside the place, then the place changes by two renames only,
// so it never holds a partial copy.
std::string replace_step(std::uint64_t n, const CommitStep::Replace& step);

// What the administrator's rights settle at one place, each path with the identity of the folder
// Loam read there (file_id): `source` (its aside copy or its new copy) renamed in, what stands in
// the place first renamed to `other` and removed; then each of `siblings`, root's own temporary
// folder too. Only for a note that admin_may_settle has checked.
struct AdminSettle {
  std::filesystem::path place;
  std::optional<std::filesystem::path> source;
  std::string source_id;
  std::filesystem::path other;
  std::string broken_id;  // what stands in the place; "-" when Loam leaves it be
  std::vector<std::pair<std::filesystem::path, std::string>> siblings;
  bool operator==(const AdminSettle&) const = default;
};
std::string admin_settle_lines(const AdminSettle& settle);

// The identity of the folder or file at `path` as the file program checks it, "DEVICE:INODE",
// never following a link; "-" when nothing stands there.
std::string file_id(const std::filesystem::path& path);

// Flushes one file or folder to the disk; tests record what is flushed.
using FlushPath = std::function<Result<void>(const std::filesystem::path&)>;
Result<void> flush_to_disk(const std::filesystem::path& path);

// Copies the step's new bundle under the place's temporary sibling, flushes every file of it,
// then its folders and the folder holding it, and only then renames it to the place's new copy
// and flushes that folder, for a script that only renames. A copy that fails is removed.
Result<void> copy_beside(const CommitStep::Replace& step, const FlushPath& flush = flush_to_disk);

// Notes the steps' places, makes Loam's copies, writes the script of the steps whose copies are
// whole to `script` and runs it: with the user's rights through /bin/sh, or with the
// administrator's after `admin_prompt`. Gives the script's output, after a result line of Loam's
// own for each step whose copy failed and each administrator's step that failed before for a
// reason still standing (failed_before): neither is in the script, and with no step left nothing
// runs and nothing asks for the password. An administrator's step that failed with its installed
// copy in its place counts as root's try at its note (admin_step_failed). The user's script only
// renames; Loam itself removes what the renames leave (remove_copy): the copy set aside once the
// new one is in, its new copy once a step failed, and what stands at the aside copy's name before
// the script while the application is in its place.
Result<std::string> run_steps(const std::filesystem::path& script, const std::vector<CommitStep>& steps,
                              std::optional<std::string_view> admin_prompt, const FlushPath& flush = flush_to_disk);

// The result lines of a script's output, in output order. Lines may end in a line feed, a
// carriage return (as `do shell script` answers) or both.
std::vector<ScriptResult> read_script_results(std::string_view output);

// Reads lines from the front of `output`, consuming them, up to and including the next result
// line; none when the lines run out.
std::optional<ScriptResult> next_script_result(std::string_view& output);

// Writes a script readable, writable and runnable by the user alone (0700), replacing an
// earlier file of that name without following a symbolic link placed there.
Result<void> write_script(const std::filesystem::path& path, std::string_view text);

// The same for any file, with `mode`.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

// Creates a folder with its missing parents and makes it private to the user (0700); a
// symbolic link in its place is refused.
Result<void> make_private_dir(const std::filesystem::path& path);

}  // namespace loam_core::update
