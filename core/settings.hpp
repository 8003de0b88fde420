#pragma once
// The user's settings, the support folder that holds Loam's JSON files, and settings.json.
// The state (state.json) is declared in core/settings/state.hpp.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/settings/json_io.hpp"
#include "core/settings/state.hpp"
#include "core/util/json_file.hpp"
#include "core/util/result.hpp"

namespace loam_core::settings {

// The local hours in which automatic updates may run: from `from` up to, not including, `to`.
struct QuietHours {
  std::uint8_t from = 0;
  std::uint8_t to = 0;

  bool operator==(const QuietHours&) const = default;
};

// Members are the snake_case forms of the JSON keys, in the file's order.
struct Settings {
  std::uint32_t check_every_hours = 6;  // 0: no scheduled checks
  bool notify = true;
  bool auto_update = true;
  bool menu_bar = true;
  bool show_in_dock = true;
  std::vector<std::string> ignored;  // bundle ids
  std::vector<std::string> beta;     // bundle ids
  std::map<std::string, std::string> skipped;    // bundle id -> skipped version
  std::map<std::string, std::uint64_t> snoozed;  // bundle id -> held until (Unix seconds)
  std::map<std::string, std::uint64_t> pinned;   // bundle id -> major version kept
  bool auto_skip_open = true;
  bool auto_no_password = true;
  bool ask_major = true;
  std::optional<QuietHours> quiet_hours;
  std::uint32_t backup_days = 30;    // 0: no age limit
  std::uint32_t backup_max_gb = 10;  // units of 10^9 bytes; 0: no cap

  // The value every stored setting passes through: the Dock icon stays when the menu-bar icon is
  // off, at most a week between checks, sorted lists without repeats, hours modulo 24.
  Settings normalised() &&;
  Settings normalised() const& { return Settings(*this).normalised(); }

  bool operator==(const Settings&) const = default;
};

// `Library/Application Support/co.larchmere.loam` in the home folder; none when HOME is unset,
// empty or relative. Only builds the path.
std::optional<std::filesystem::path> support_dir();

// settings.json in the folder, normalised; the defaults when it is missing or has any error.
Settings load_settings(const std::filesystem::path& folder);

// What a load found: the settings, and whether settings.json is there but could not be read,
// also after the tries a shortage of descriptors or memory gets; the defaults then stand in for
// the user's settings.
struct LoadedSettings {
  Settings settings;
  bool unread = false;
};
LoadedSettings load_settings_file(const std::filesystem::path& folder,
                                  const util::RetryPause& pause = util::pause_before_retry);

// Writes the settings as given to settings.json in the folder. A settings.json that
// load_settings would not take, that cannot be read, or that load_settings could not read, is
// first kept beside it (kept_copies.hpp).
Result<void> save_settings(const std::filesystem::path& folder, const Settings& settings);

// Makes new settings of those settings.json holds and writes them, all under the file's lock, so
// a change made by another process meanwhile is kept: `change` is given the file's settings (none
// when it is missing or does not read whole) and answers the settings to write. The file is kept
// as save_settings keeps it. Answers the settings written.
Result<Settings> update_settings(const std::filesystem::path& folder,
                                 const std::function<Settings(std::optional<Settings> on_disk)>& change);

std::string to_json(const Settings& settings, json::Layout layout = json::Layout::compact);

// Reads a record the way the file is read, but reports the first error instead of falling back
// to the defaults. Missing keys take the defaults; the result is not normalised.
Result<Settings> read_settings(const json::Value& value);
// A record that names every setting, as an object: what a page says it had (nothing taken as the
// defaults).
Result<Settings> read_whole_settings(const json::Value& value);

}  // namespace loam_core::settings
