/*
 * Merges three versions of the settings, field by field: the stored value is the base, and the
 * difference between `seen` and `wanted` decides what is replaced. Plain values are swapped whole,
 * while lists and maps are merged by member or key.
 */
#include "core/settings/change.hpp"

#include <map>
#include <string>

namespace loam_core::settings {
namespace {

// With stored 24, seen 6 and wanted 6 the result is 24; with wanted 1 it is 1.
template <class T>
void take_changed(T& stored, const T& seen, const T& wanted) {
  if (!(seen == wanted)) stored = wanted;
}

template <class V>
void take_changed_entries(std::map<std::string, V>& stored, const std::map<std::string, V>& seen,
                          const std::map<std::string, V>& wanted) {
  for (const auto& [key, value] : seen) {
    // Erasing a key that is already gone from `stored` does nothing, so a removal made on both
    // sides is harmless.
    if (!wanted.contains(key)) stored.erase(key);
  }
  for (const auto& [key, value] : wanted) {
    const auto was = seen.find(key);
    // Covers new and altered entries alike, and the window's value wins even if the stored one
    // changed too.
    if (was == seen.end() || !(was->second == value)) stored.insert_or_assign(key, value);
  }
}

}  // namespace

// A field without a line here silently stays as stored, so a new setting has to be added below.
Settings changed_over(const Settings& stored, const Settings& seen, const Settings& wanted) {
  Settings next = stored;
  take_changed(next.check_every_hours, seen.check_every_hours, wanted.check_every_hours);
  take_changed(next.notify, seen.notify, wanted.notify);
  take_changed(next.auto_update, seen.auto_update, wanted.auto_update);
  take_changed(next.menu_bar, seen.menu_bar, wanted.menu_bar);
  take_changed(next.show_in_dock, seen.show_in_dock, wanted.show_in_dock);
  take_changed_members(next.ignored, seen.ignored, wanted.ignored);
  take_changed_members(next.beta, seen.beta, wanted.beta);
  take_changed_entries(next.skipped, seen.skipped, wanted.skipped);
  take_changed_entries(next.snoozed, seen.snoozed, wanted.snoozed);
  take_changed_entries(next.pinned, seen.pinned, wanted.pinned);
  take_changed(next.auto_skip_open, seen.auto_skip_open, wanted.auto_skip_open);
  take_changed(next.auto_no_password, seen.auto_no_password, wanted.auto_no_password);
  take_changed(next.ask_major, seen.ask_major, wanted.ask_major);
  take_changed(next.quiet_hours, seen.quiet_hours, wanted.quiet_hours);
  take_changed(next.backup_days, seen.backup_days, wanted.backup_days);
  take_changed(next.backup_max_gb, seen.backup_max_gb, wanted.backup_max_gb);
  return next;
}

}  // namespace loam_core::settings
