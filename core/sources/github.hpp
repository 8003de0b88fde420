#pragma once
// The GitHub release source: a repository's latest release as a finding, with the one release
// file that suits this Mac.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/arch.hpp"
#include "core/fetch.hpp"
#include "core/sources/finding.hpp"
#include "core/util/result.hpp"

namespace loam_core::sources::github {

// The owner and name of a repository.
struct Repo {
  std::string owner;
  std::string name;

  bool operator==(const Repo&) const = default;
};

// The verdict on one release file; a greater (mac_word, score, kind) is a better choice.
struct AssetChoice {
  int score = 0;         // 2 universal or the host's architecture, 1 unknown, 0 the other one
  bool mac_word = false; // the file name names macOS
  int kind = 0;          // 3 disk image, 2 zip archive, 1 installer package
  std::string url;       // as given in the release

  bool operator==(const AssetChoice&) const = default;
};

// Words in a file name that mark a macOS build, and words that mark another platform's file.
inline constexpr std::array<std::string_view, 6> kMacWords = {"mac",   "macos", "darwin",
                                                              "osx",   "apple", "universal"};
inline constexpr std::array<std::string_view, 6> kOtherPlatformWords = {
    "win", "windows", "win32", "win64", "linux", "blockmap"};

// True for a name GitHub allows for an owner or repository: ASCII letters, digits, ".", "-"
// and "_", not empty, and neither "." nor "..".
bool is_repo_name(std::string_view name);

// The repository of a GitHub web URL ("https://github.com/owner/name/..."); none for any other
// address or a name GitHub would not allow. Trailing ".git" is dropped from the name.
std::optional<Repo> repo_from_url(std::string_view url);

// The REST API address of a repository's latest release; an error for names GitHub would not
// allow, so that no outside text can reach another endpoint.
Result<std::string> latest_release_url(std::string_view owner, std::string_view name);

// Asks for the repository's latest release and reads it with source "github". Fetch errors
// pass through unchanged.
Result<std::optional<Finding>> check(const app::InstalledApp& app, std::string_view owner,
                                     std::string_view name, fetch::Fetch& fetch, arch::Arch host);

// Reads a latest-release reply for an installed application. Drafts, pre-releases and tags
// without a digit give no finding; a reply that is not JSON gives
// "GitHub reply is not JSON: {error}".
Result<std::optional<Finding>> parse_for(std::string_view reply, const app::InstalledApp& app,
                                         Source source, arch::Arch host);

// Judges a release file by its address: none unless it is a ".dmg", ".zip" or ".pkg" that no
// other-platform word marks.
std::optional<AssetChoice> classify_asset(arch::Arch host, std::string_view url);

// True when any token equals one of the words.
bool has_word(std::span<const std::string_view> tokens,
              const std::array<std::string_view, 6>& words);

}  // namespace loam_core::sources::github
