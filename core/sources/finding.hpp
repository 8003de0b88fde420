#pragma once
// One offer from one update source.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loam_core::sources {

// Where a finding came from, in this order of value.
enum class Source : std::uint8_t { sparkle = 0, electron = 1, appStore = 2, github = 3, homebrew = 4 };

// Members are the snake_case forms of the JSON keys (isUpdate, releaseNotes, ...).
struct Finding {
  Source source = Source::sparkle;
  std::string version;
  std::optional<std::string> build;
  bool is_update = false;
  std::optional<std::string> release_notes;
  std::optional<std::string> release_notes_url;
  std::optional<std::string> download_url;
  std::optional<std::string> page_url;
  std::optional<std::string> minimum_os;
  std::optional<std::string> date;
  std::optional<std::string> cask;
  std::optional<std::string> signature;

  bool operator==(const Finding&) const = default;
};

// "sparkle", "electron", "appStore", "github" or "homebrew", also the JSON form.
std::string_view name(Source source);

// The JSON form: every key in member order, absent values as null. Never fails.
nlohmann::ordered_json to_json(const Finding& finding);

}  // namespace loam_core::sources
