#pragma once
// Sparkle appcasts: the items of a feed, the newest one this machine and the user's choices
// accept, and the finding made from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/sources/finding.hpp"
#include "core/util/result.hpp"

namespace loam_core::sources::sparkle {

// One release entry. Every field is absent or a trimmed, non-empty text.
struct AppcastItem {
  std::optional<std::string> version{};                 // build version
  std::optional<std::string> short_version_string{};    // display version
  std::optional<std::string> title{};
  std::optional<std::string> minimum_system_version{};
  std::optional<std::string> channel{};                 // any value: a pre-release channel
  std::optional<std::string> description{};             // release notes as HTML
  std::optional<std::string> release_notes_link{};
  std::optional<std::string> url{};                     // download address
  std::optional<std::string> pub_date{};
  std::optional<std::string> os{};
  std::optional<std::string> ed_signature{};            // Base64 Ed25519 signature

  bool operator==(const AppcastItem&) const = default;
};

// What the machine and the user's choices allow.
struct Filter {
  std::optional<std::uint64_t> pin{};    // the pinned major version
  std::optional<std::string> macos{};  // this machine's macOS version, when known
  bool beta = false;                   // pre-release channel items allowed
};

// Every item element of the feed, however deep, in document order. A feed with a document type
// declaration, an undeclared prefix or any other fault gives "appcast is not valid XML: …".
Result<std::vector<AppcastItem>> parse(std::string_view xml);

// The newest acceptable item, pointing into `items`; nullptr when none is acceptable.
const AppcastItem* newest(const std::vector<AppcastItem>& items, const Filter& filter);

// The finding an item offers the application; none when the item has no version at all.
std::optional<Finding> finding(const app::InstalledApp& app, const AppcastItem& item);

}  // namespace loam_core::sources::sparkle
