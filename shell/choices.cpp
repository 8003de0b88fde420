/*
 * Maps a choice name to one edit of the settings, then carries it out in a fixed order:
 * change_settings takes the edit, reapply_choices brings the stored reports in line, and only then
 * is the outcome answered. Bad input returns before either call, so nothing changes.
 */
#include "shell/choices.hpp"

#include <functional>

#include "core/version.hpp"
#include "shell/check_run.hpp"

namespace loam_lib {

loam_core::Result<Settings> set_choice(Desktop& desktop, Inner& inner, const std::string& bundle_id,
                                       const std::string& choice, const std::optional<std::string>& version,
                                       std::optional<std::uint64_t> days) {
  std::function<void(Settings&)> change;
  if (choice == "pin") {
    const auto major = version ? loam_core::version::major(*version) : std::nullopt;
    if (!major) return loam_core::fail("which major version?");
    // The number is captured by value because the local it comes from ends with this block, before
    // the edit is used.
    change = [&, major = *major](Settings& s) { s.pinned.insert_or_assign(bundle_id, major); };
  } else if (choice == "skip") {
    if (!version) return loam_core::fail("which version to skip?");
    change = [&](Settings& s) { s.skipped.insert_or_assign(bundle_id, *version); };
  } else if (choice == "snooze") {
    // Zero days is a given number, not a missing one: it stores the current time itself, not the
    // 30-day default.
    const auto until = inner.seams.now() + (days ? *days * kDaySeconds : kDefaultSnoozeSeconds);
    change = [&, until](Settings& s) { s.snoozed.insert_or_assign(bundle_id, until); };
  } else if (choice == "clear") {
    change = [&](Settings& s) {
      s.skipped.erase(bundle_id);
      s.snoozed.erase(bundle_id);
      s.pinned.erase(bundle_id);
    };
  } else {
    return loam_core::fail("unknown choice " + choice);
  }
  auto stored = change_settings(desktop, inner, change);
  // Kept also when settings.json could not take it: the holds follow.
  reapply_choices(desktop, inner);
  if (!stored) return stored;
  return inner.settings();
}

}  // namespace loam_lib
