#pragma once
// One installed application bundle as read from disk.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/arch.hpp"
#include "core/util/result.hpp"

namespace loam_core::app {

// An Electron update feed on GitHub releases.
struct GithubFeed {
  std::string owner;
  std::string repo;
  bool operator==(const GithubFeed&) const = default;
};

// An Electron update feed at a plain web folder.
struct GenericFeed {
  std::string url;
  bool operator==(const GenericFeed&) const = default;
};

using ElectronFeed = std::variant<GithubFeed, GenericFeed>;

// Members in the order of their JSON keys; texts are trimmed, empty texts count as absent.
struct InstalledApp {
  std::filesystem::path path;                       // the bundle folder as given to read
  std::string file_name;                            // bundle name without ".app", lossy UTF-8
  std::string name;                                 // display name
  std::string bundle_id;                            // CFBundleIdentifier
  std::string version;                              // short version, else the build
  std::optional<std::string> build;                 // CFBundleVersion
  std::optional<std::string> sparkle_feed;          // SUFeedURL, web addresses only
  std::optional<ElectronFeed> electron_feed;        // Contents/Resources/app-update.yml
  bool from_app_store = false;                      // Contents/_MASReceipt/receipt is a file
  std::optional<std::string> minimum_os;            // LSMinimumSystemVersion
  std::optional<std::string> icon_file;             // CFBundleIconFile, ".icns" added when bare
  std::optional<std::string> executable;            // CFBundleExecutable, a plain file name
  std::vector<arch::Arch> archs;                    // of the main executable, header order
  std::optional<std::string> sparkle_key;           // SUPublicEDKey (Base64 Ed25519 key)
  bool setapp = false;                              // managed by Setapp
  std::vector<std::filesystem::path> other_copies;  // filled by the scan

  // Reads the bundle at `path`; none when it is unreadable (no usable Info.plist, no bundle
  // id, no version, no file name). Never reports why. With `info_plist`, also gives the bytes of
  // the Info.plist it read.
  static std::optional<InstalledApp> read(const std::filesystem::path& path, std::string* info_plist = nullptr);

  // The report id: the path as text, bytes that are not UTF-8 replaced by U+FFFD.
  std::string id() const;

  bool operator==(const InstalledApp&) const = default;
};

// Top-level "key: value" lines of a simple YAML file, in file order (not a YAML reader:
// nested keys, comments and list items are skipped, quotes around values are dropped).
std::vector<std::pair<std::string, std::string>> flat_yaml(std::string_view text);

// The JSON form (keys in member order, nulls written). Fails when a path is not UTF-8.
Result<nlohmann::ordered_json> to_json(const InstalledApp& app);

// The error text for a path that cannot be written as JSON.
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

}  // namespace loam_core::app
