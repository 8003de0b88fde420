#pragma once
// The Homebrew cask source: the cask index, matching installed applications against it, and
// the casks Homebrew has installed on this machine.
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app.hpp"
#include "core/arch.hpp"
#include "core/sources/finding.hpp"
#include "core/util/result.hpp"

namespace loam_core::sources::homebrew {

// One cask of the index, with only what the checker reads (and its description and
// auto-update flag, kept for completeness).
struct Cask {
  std::string token;
  std::string version;  // unchanged, e.g. "1.2.3,456" or "latest"
  std::optional<std::string> homepage;
  std::optional<std::string> url;
  std::optional<std::string> intel_url;  // an Intel download named by a variation
  std::optional<std::string> desc;
  bool auto_updates = false;

  bool operator==(const Cask&) const = default;
};

// The tokens of the casks Homebrew has installed.
using InstalledCasks = std::set<std::string>;

// The cask list as two maps from a lower-cased key to the casks filed under it, in list order.
// Immutable once built; safe to read from several threads.
class CaskIndex {
 public:
  using Map = std::unordered_map<std::string, std::vector<Cask>>;

  // Reads the cask list (a JSON array of cask objects) in one streaming pass, keeping only the
  // fields above. Fails with "Homebrew index is not JSON: {}" on malformed JSON, trailing text
  // or a top level that is not an array. Disabled and incomplete casks are left out.
  static Result<CaskIndex> parse(std::string_view text);

  // The cask of an installed application: looked up by bundle id, else by "<file name>.app";
  // among several, an installed one, else one whose token has no "@", else the first.
  const Cask* find(const app::InstalledApp& app, const InstalledCasks& installed) const;

  Map by_app_name;   // application bundle name ("foo.app") -> casks that install it
  Map by_bundle_id;  // bundle id -> casks whose uninstall step quits it
};

// The key a name or bundle id is filed under in the index: its full Unicode lower-case form.
std::string index_key(std::string_view text);

// The offer of a cask for an installed application; none when the cask's version does not
// start with a digit (such as "latest").
std::optional<Finding> finding_for(const app::InstalledApp& app, const Cask& cask,
                                   arch::Arch host);

// Homebrew's cask rooms, Apple silicon's first.
inline constexpr std::string_view kCaskRooms[] = {"/opt/homebrew/Caskroom",
                                                  "/usr/local/Caskroom"};

// The names of the folders (following links) in the given cask rooms; unreadable rooms and
// entries are left out.
InstalledCasks installed_casks(std::span<const std::filesystem::path> rooms);

// The same for Homebrew's own cask rooms.
InstalledCasks installed_casks();

}  // namespace loam_core::sources::homebrew
