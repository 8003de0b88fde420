#pragma once
// The two messages Loam sends to its maker's web service: the usage ping after a new installation
// or an update of Loam, and the user's report that a found version looks wrong.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fetch.hpp"
#include "core/settings/json_io.hpp"
#include "core/settings/state.hpp"
#include "core/util/result.hpp"

namespace loam_core::feedback {

// The kind of usage ping; its JSON text is the enumerator's name.
enum class UsageEvent : std::uint8_t { install = 0, update = 1 };

std::string_view name(UsageEvent event);

// The user's report. Members are the snake_case forms of the JSON keys, in their order.
struct WrongVersion {
  std::string app;        // the application's name; must not be blank
  std::string bundle_id;
  std::string installed;  // installed version, with " (build …)" when the build differs
  std::string found;      // the version Loam found, in the same form; may be empty
  std::string source;     // the update source of that finding; may be empty
  std::string url;        // a link of that finding; may be empty
  std::string note;       // other findings and source errors, joined with " · "
  std::string loam;       // Loam's version, set by send_report
  std::string macos;      // the macOS version, set by send_report

  bool operator==(const WrongVersion&) const = default;
};

// The service paths on the maker's host (a build setting), over HTTPS.
inline constexpr const char* kPingUrl = "https://" LOAM_MAKER_HOST "/api/ping";
inline constexpr const char* kReportUrl = "https://" LOAM_MAKER_HOST "/api/report";

// Whether this launch of `version` owes a ping; records in the state what the decision settles.
std::optional<UsageEvent> launch_event(settings::State& state, std::string_view version);

// Posts the ping; true when the service accepted it.
bool send_event(fetch::Post& post, UsageEvent event, std::string_view version);

// Posts the report once with Loam's version and the macOS version (empty when unknown) filled
// in. Fails with "The report has no app" before posting when `app` is blank, or with the post's
// error text.
Result<void> send_report(fetch::Post& post, WrongVersion report, std::string_view version,
                         std::optional<std::string> macos);

// A report as the interface sends it: an object or an array of at most nine texts; missing
// members read as empty texts.
Result<WrongVersion> read_wrong_version(const settings::json::Value& value);

// The compact body that is posted, all nine members in order.
std::string to_json(const WrongVersion& report);

}  // namespace loam_core::feedback
