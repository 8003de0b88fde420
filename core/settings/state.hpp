#pragma once
// Loam's own bookkeeping and state.json, kept apart from the user's settings.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/settings/json_io.hpp"
#include "core/util/result.hpp"

namespace loam_core::settings {

// Members are the snake_case forms of the JSON keys, in the file's order.
struct State {
  std::optional<std::uint64_t> last_check;            // start of the last completed full check
  std::map<std::string, std::string> notified;        // bundle id -> version already announced
  std::optional<std::uint64_t> last_self_check;       // start of the last daily self-update check
  std::optional<std::string> self_install_failed;     // own version whose automatic install failed
  std::map<std::string, std::string> auto_failed;     // bundle id -> version whose automatic update failed
  bool install_counted = false;                       // the install ping is done or not owed
  std::optional<std::string> last_version;            // Loam's version as last counted by the ping

  bool operator==(const State&) const = default;
};

// state.json in the folder; the default state when it is missing or has any error.
State load_state(const std::filesystem::path& folder);

// Writes the state to state.json in the folder. A state.json that load_state would not take, that
// cannot be read, or that load_state could not read, is first kept beside it (kept_copies.hpp).
Result<void> save_state(const std::filesystem::path& folder, const State& state);

std::string to_json(const State& state, json::Layout layout = json::Layout::compact);

// Reads a record by the file's rules, reporting the first error.
Result<State> read_state(const json::Value& value);

}  // namespace loam_core::settings
