#include "shell/commands/sync_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/arch.hpp"
#include "core/history.hpp"
#include "core/launch.hpp"
#include "shell/check_run.hpp"
#include "shell/config.hpp"
#include "shell/events.hpp"
#include "shell/windows.hpp"

namespace loam_lib::commands {
namespace {

using nlohmann::ordered_json;

// Full Unicode lower-casing, for ordering by name.
std::string lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The path handed to /usr/bin/open, or why it is refused.
loam_core::Result<std::string> absolute_path(const std::string& path, std::string_view action) {
  if (!path.starts_with('/')) {
    return loam_core::fail("refusing to " + std::string(action) + " " + path + ": not an absolute path");
  }
  return path;
}

Answer null_or(loam_core::Result<void> done) {
  if (!done) return loam_core::fail(std::move(done.error()));
  return std::string(kNull);
}

}  // namespace

Answer snapshot(const Inner& inner) {
  std::vector<Report> reports;
  {
    std::lock_guard lock(inner.reports_lock);
    reports.reserve(inner.reports.size());
    for (const auto& [id, report] : inner.reports) reports.push_back(report);
  }
  std::vector<std::pair<std::string, const Report*>> keyed;
  keyed.reserve(reports.size());
  for (const auto& report : reports) keyed.emplace_back(lower(report.app.name), &report);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  auto list = ordered_json::array();
  for (const auto& [key, report] : keyed) {
    auto json = loam_core::check::to_json(*report);
    if (!json) return json_answer(json);
    list.push_back(std::move(*json));
  }
  ordered_json answer;
  answer["reports"] = std::move(list);
  {
    std::lock_guard lock(inner.state_lock);
    answer["lastCheck"] = inner.state.last_check ? ordered_json(*inner.state.last_check) : ordered_json(nullptr);
    answer["checking"] = inner.checking.load();
    answer["updating"] = inner.updating.load();
  }
  return json_answer(answer);
}

Answer app_version() { return json_answer(ordered_json(config::kVersion)); }

Answer host_arch() { return json_answer(ordered_json(loam_core::arch::name(loam_core::arch::Arch::x86_64))); }

loam_core::Result<Settings> set_settings(Desktop& desktop, Inner& inner, Settings settings) {
  auto stored = change_settings(inner, [&](Settings& next) { next = std::move(settings); }, OnWriteError::keep);
  if (!stored) return stored;
  (void)desktop.set_activation_policy(stored->show_in_dock ? ActivationPolicy::regular : ActivationPolicy::accessory);
  reapply_choices(desktop, inner);
  return stored;
}

Answer list_history(const Inner& inner) {
  if (!inner.support_dir) return std::string("[]");
  auto entries = loam_core::history::trimmed(loam_core::history::load(*inner.support_dir), inner.seams.now());
  return loam_core::history::to_json(entries);
}

Answer reveal_backups(const Inner& inner) {
  if (!inner.dirs) return loam_core::fail(kNoHome);
  std::error_code ignored;
  std::filesystem::create_directories(inner.dirs->backups, ignored);
  return null_or(loam_core::launch::open_with({"-R", inner.dirs->backups.string()}));
}

Answer open_url(const std::string& url) {
  if (!loam_core::launch::is_openable_url(url)) return loam_core::fail("refusing to open " + url);
  return null_or(loam_core::launch::open_with({url}));
}

Answer open_app(const std::string& path) {
  auto checked = absolute_path(path, "open");
  if (!checked) return loam_core::fail(std::move(checked.error()));
  return null_or(loam_core::launch::open_app(*checked));
}

Answer reveal_app(const std::string& path) {
  auto checked = absolute_path(path, "reveal");
  if (!checked) return loam_core::fail(std::move(checked.error()));
  return null_or(loam_core::launch::open_with({"-R", *checked}));
}

Answer show_main(Desktop& desktop, const std::optional<std::string>& view) {
  const std::string popover(config::kPopoverLabel);
  if (desktop.has_window(popover)) (void)desktop.hide(popover);
  show_main_window(desktop);
  if (view) (void)emit(desktop, events::navigate(*view));
  return std::string(kNull);
}

Answer self_update_status(const Inner& inner) {
  std::optional<loam_core::selfupdate::SelfUpdate> status;
  {
    std::lock_guard lock(inner.self_update_lock);
    status = inner.self_update;
  }
  return json_answer(loam_core::selfupdate::to_json(status));
}

}  // namespace loam_lib::commands
