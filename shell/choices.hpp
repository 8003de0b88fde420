#pragma once
// The user's per-application choices: skip one version, snooze for some days, pin to a major
// version, or clear them all. Recorded in the settings and applied to the stored reports at once.
//
//   auto stored = set_choice(desktop, inner, "com.acme.tool", "snooze", std::nullopt, 7);
//   reply_settings(reply, stored);
#include <cstdint>
#include <optional>
#include <string>

#include "core/util/result.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/inner.hpp"

namespace loam_lib {

// One day, and a snooze without a number of days (30 days), in seconds.
inline constexpr std::uint64_t kDaySeconds = 86'400;
inline constexpr std::uint64_t kDefaultSnoozeSeconds = 2'592'000;
// The longest snooze the command accepts, in days; a stored time then stays well inside what
// the page's numbers hold exactly.
inline constexpr std::uint64_t kMaxSnoozeDays = 36'500;

// Records `choice` ("pin", "skip", "snooze" or "clear") for the bundle id and answers the
// settings now stored. Fails with "which major version?", "which version to skip?" or
// "unknown choice {}", storing nothing; a choice settings.json cannot take is kept all the same
// and answers what every page was told (change_settings).
loam_core::Result<Settings> set_choice(Desktop& desktop, Inner& inner, const std::string& bundle_id,
                                       const std::string& choice, const std::optional<std::string>& version,
                                       std::optional<std::uint64_t> days);

}  // namespace loam_lib
