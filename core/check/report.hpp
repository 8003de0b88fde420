#pragma once
// The result of checking one application: its status, offers, failed sources, install route,
// notice and hold, and their JSON form.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app.hpp"
#include "core/sources/finding.hpp"
#include "core/util/result.hpp"

namespace loam_core::check {

using sources::Finding;
using sources::Source;

enum class Status : std::uint8_t { updateAvailable = 0, upToDate = 1, unsupported = 2, failed = 3 };

// "updateAvailable", "upToDate", "unsupported" or "failed", also the JSON form.
std::string_view name(Status status);

// One source that failed while checking one application.
struct SourceError {
  Source source = Source::sparkle;
  std::string message;  // shown to the user unchanged
  bool operator==(const SourceError&) const = default;
};

// How the update of a report is carried out.
namespace install {
struct Homebrew {  // upgrade the installed cask with this token
  std::string cask;
  bool operator==(const Homebrew&) const = default;
};
struct AppStore {  // hand off to the App Store at this page
  std::string url;
  bool operator==(const AppStore&) const = default;
};
struct Download {  // download, verify and install from this link
  std::string url;
  bool operator==(const Download&) const = default;
};
struct OpenApp {  // the application's own updater finishes the update
  bool operator==(const OpenApp&) const = default;
};
struct Website {  // send the user to this page
  std::string url;
  bool operator==(const Website&) const = default;
};
struct Vendor {  // hand off to a vendor updater, an application at `path`
  std::string name;
  std::string path;
  bool operator==(const Vendor&) const = default;
};
struct None {  // cannot be installed from here
  bool operator==(const None&) const = default;
};
}  // namespace install

using Install = std::variant<install::Homebrew, install::AppStore, install::Download,
                             install::OpenApp, install::Website, install::Vendor, install::None>;

// Why an available update needs the user.
namespace notice {
struct NeedsMacOs {  // the macOS version the offer needs
  std::string version;
  bool operator==(const NeedsMacOs&) const = default;
};
struct Vendor {  // the vendor updater's name
  std::string name;
  bool operator==(const Vendor&) const = default;
};
struct Setapp {  // managed by the Setapp service
  bool operator==(const Setapp&) const = default;
};
}  // namespace notice

using Notice = std::variant<notice::NeedsMacOs, notice::Vendor, notice::Setapp>;

// What the user's choices hold back.
namespace hold {
struct Skipped {
  std::string version;
  bool operator==(const Skipped&) const = default;
};
struct Snoozed {
  std::uint64_t until = 0;  // Unix seconds
  bool operator==(const Snoozed&) const = default;
};
struct Pinned {
  std::uint64_t major = 0;
  bool operator==(const Pinned&) const = default;
};
}  // namespace hold

using Hold = std::variant<hold::Skipped, hold::Snoozed, hold::Pinned>;

// The variant's "kind" text: "homebrew", "appStore", ..., "needsMacOs", "skipped", ...
std::string_view kind(const Install& install);
std::string_view kind(const Notice& notice);
std::string_view kind(const Hold& hold);

// The result for one application. Members in the order of their JSON keys.
struct Report {
  std::string id;  // the application's id (its path as text)
  app::InstalledApp app;
  Status status = Status::unsupported;
  std::optional<Finding> best;  // present exactly when findings is not empty
  std::vector<Finding> findings;
  std::vector<SourceError> errors;  // in the order the sources were asked
  Install install = install::None{};
  std::optional<std::string> homebrew_cask;  // token of the installed cask
  bool major = false;                        // the update crosses a major version
  std::optional<Notice> notice;
  std::optional<Hold> hold;

  bool operator==(const Report&) const = default;
};

// JSON forms: compact objects, keys in member order, "kind" first in tagged variants.
nlohmann::ordered_json to_json(Status status);
nlohmann::ordered_json to_json(const SourceError& error);
nlohmann::ordered_json to_json(const Notice& notice);
nlohmann::ordered_json to_json(const Hold& hold);
// Fails only for a vendor path that is not UTF-8.
Result<nlohmann::ordered_json> to_json(const Install& install);
// Fails when a path in the report is not UTF-8 ("path contains invalid UTF-8 characters").
Result<nlohmann::ordered_json> to_json(const Report& report);

// The compact JSON text of a report.
Result<std::string> to_json_text(const Report& report);

// Dumps JSON compactly; text that is not UTF-8 is replaced rather than thrown on.
std::string dump_compact(const nlohmann::ordered_json& json);

}  // namespace loam_core::check
