#pragma once
// Whole-file writes of the JSON files in the support folder: the folder is created, the bytes go
// to a temporary sibling "NAME.json.tmp", which then replaces the target in one rename. Writers of
// one path are serialised by a lock per path, so two writers never share one temporary file and a
// read-change-write cycle loses nothing; the target is unchanged whenever the write fails. A
// user's file that its reader refuses is kept aside, whole, before anything is written over it.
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

// Where a file its reader refuses is kept before it is written over: the target with ".damaged"
// added ("settings.json" gives "settings.json.damaged").
std::filesystem::path damaged_sibling(const std::filesystem::path& target);

// Whether a file's reader takes its content whole.
using Readable = std::function<bool(std::string_view content)>;

// Writes `bytes` as the whole new content of `target`. Fails with "no folder" when the target has
// no parent folder, else with the failing step's os_error_text. With `readable`, a target whose
// content it refuses is first written whole to its damaged sibling, replacing an older one; a
// target that is there but cannot be read, or whose copy cannot be written, is left as it was and
// the error is the system's.
Result<void> write_json_file(const std::filesystem::path& target, std::string_view bytes,
                             const Readable& readable = {});

// Reads the target's bytes (none when it is missing; without `readable`, also when it cannot be
// read), keeps them aside as write_json_file does when `readable` refuses them, lets `change` make
// the new content from them and writes it, all under the target's lock. `readable` sees the bytes,
// when there are any, before `change` does. An error from `change` ends the operation without
// writing.
Result<void> update_json_file(
    const std::filesystem::path& target,
    const std::function<Result<std::string>(std::optional<std::string> current)>& change,
    const Readable& readable = {});

// The whole content of a file, or none when it is missing or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace loam_core::util
