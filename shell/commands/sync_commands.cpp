#include "shell/commands/sync_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/arch.hpp"
#include "core/history.hpp"
#include "core/launch.hpp"
#include "core/settings/change.hpp"
#include "core/util/text.hpp"
#include "shell/check_run.hpp"
#include "shell/config.hpp"
#include "shell/events.hpp"
#include "shell/windows.hpp"

namespace loam_lib::commands {
namespace {

using nlohmann::ordered_json;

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

// Equal reports, telling a changed one early by the parts that change most (a snooze of every
// report must not compare every release note first).
bool same_report(const Report& a, const Report& b) { return a.hold == b.hold && a.status == b.status && a == b; }

}  // namespace

Answer snapshot(const Inner& inner) {
  // The JSON of each report as last written, reused while the stored report is unchanged: the
  // popover asks for a snapshot after every check and update event, and most reports stay as
  // they were between two of them.
  struct Written {
    Report report;
    std::string key;  // the lower-cased name
    std::string json;
  };
  static std::mutex cache_lock;
  static std::map<std::string, Written> cache;

  std::lock_guard cached(cache_lock);
  std::vector<std::pair<const std::string*, const Written*>> order;  // in the map's order
  {
    std::lock_guard lock(inner.reports_lock);
    order.reserve(inner.reports.size());
    // Both maps in id order, walked side by side. Updated in place, so a changed report is
    // copied into the buffers of the one it replaces.
    auto kept = cache.begin();
    for (const auto& [id, report] : inner.reports) {
      while (kept != cache.end() && kept->first < id) kept = cache.erase(kept);
      const bool added = kept == cache.end() || kept->first != id;
      if (added) kept = cache.emplace_hint(kept, id, Written{});
      Written& written = kept->second;
      if (added || !same_report(written.report, report)) {
        written.report = report;
        written.json.clear();  // written again below
      }
      order.emplace_back(&kept->first, &written);
      ++kept;
    }
    cache.erase(kept, cache.end());
  }
  for (auto& [id, written] : cache) {
    if (!written.json.empty()) continue;
    auto json = loam_core::check::to_json_text(written.report);
    if (!json) return loam_core::fail(std::string(kJsonError) + json.error());
    written.json = std::move(*json);
    written.key = loam_core::util::lower_case(written.report.app.name);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second->key < b.second->key; });

  std::string answer = R"({"reports":[)";
  std::size_t size = answer.size() + 64;
  for (const auto& entry : order) size += entry.second->json.size() + 1;
  answer.reserve(size);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) answer += ',';
    answer += order[i].second->json;
  }
  {
    std::lock_guard lock(inner.state_lock);
    answer += R"(],"lastCheck":)";
    answer += inner.state.last_check ? std::to_string(*inner.state.last_check) : std::string("null");
    answer += R"(,"checking":)";
    answer += inner.checking.load() ? "true" : "false";
    answer += R"(,"updating":)";
    answer += inner.updating.load() ? "true" : "false";
  }
  answer += '}';
  return answer;
}

Answer app_version() { return json_answer(ordered_json(config::kVersion)); }

Answer host_arch() { return json_answer(ordered_json(loam_core::arch::name(loam_core::arch::Arch::x86_64))); }

loam_core::Result<Settings> set_settings(Desktop& desktop, Inner& inner, Settings settings,
                                         const std::optional<Settings>& seen) {
  auto stored = change_settings(
      desktop, inner,
      [&](Settings& next) { next = seen ? loam_core::settings::changed_over(next, *seen, settings) : settings; });
  // Stored also when settings.json could not take them: the Dock and the holds follow.
  const bool dock = inner.settings().show_in_dock;
  (void)desktop.set_activation_policy(dock ? ActivationPolicy::regular : ActivationPolicy::accessory);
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
