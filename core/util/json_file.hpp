#pragma once
// Whole-file writes of the JSON files in the support folder: the folder is created, the bytes go
// to a temporary sibling "NAME.json.tmp", which then replaces the target in one rename. Writers of
// one path are serialised by a lock per path, so two writers never share one temporary file and a
// read-change-write cycle loses nothing; the target is unchanged whenever the write fails.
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

// Writes `bytes` as the whole new content of `target`. Fails with "no folder" when the target has
// no parent folder, else with the failing step's os_error_text.
Result<void> write_json_file(const std::filesystem::path& target, std::string_view bytes);

// Reads the target's bytes (none when it is missing or unreadable), lets `change` make the new
// content from them and writes it as write_json_file does, all under the target's lock. An error
// from `change` ends the operation without writing.
Result<void> update_json_file(
    const std::filesystem::path& target,
    const std::function<Result<std::string>(std::optional<std::string> current)>& change);

// The whole content of a file, or none when it is missing or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace loam_core::util
