#include "shell/commands/async_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/backups.hpp"
#include "core/history.hpp"
#include "core/icon.hpp"
#include "core/platform.hpp"
#include "core/scan.hpp"
#include "core/update/installer_lock.hpp"
#include "core/update/recovery.hpp"
#include "core/util/tools.hpp"
#include "shell/check_run.hpp"
#include "shell/config.hpp"
#include "shell/events.hpp"
#include "shell/self_update.hpp"
#include "shell/tray.hpp"
#include "shell/update_run.hpp"

namespace loam_lib::commands {
namespace {

using nlohmann::ordered_json;

const std::string kNullText(kNull);

// Holds the update flag for a roll-back or a backup deletion, so no update run starts under
// it; once released, the menu-bar icon is refreshed so it never keeps showing the busy state.
class InstallerWork {
 public:
  static std::optional<InstallerWork> begin(Desktop& desktop, Inner& inner) {
    auto guard = BusyGuard::acquire(inner.updating);
    if (!guard) return std::nullopt;
    return InstallerWork(desktop, inner, std::move(*guard));
  }
  InstallerWork(InstallerWork&& other) noexcept
      : desktop_(other.desktop_), inner_(other.inner_), guard_(std::move(other.guard_)) {
    other.guard_.reset();
  }
  ~InstallerWork() { end(); }

  void end() {
    if (!guard_) return;
    guard_->release();
    guard_.reset();
    refresh_tray(*desktop_, *inner_);
  }

 private:
  InstallerWork(Desktop& desktop, Inner& inner, BusyGuard guard)
      : desktop_(&desktop), inner_(&inner), guard_(std::move(guard)) {}
  Desktop* desktop_;
  Inner* inner_;
  std::optional<BusyGuard> guard_;
};

// Whether the newest backup of the application holds the version installed.
bool newest_backup_is_installed(const std::filesystem::path& backups, const loam_core::app::InstalledApp& app) {
  for (const auto& backup : loam_core::update::list_backups(backups)) {
    if (backup.newest && backup.bundle_id == app.bundle_id) return backup.version == app.version;
  }
  return false;
}

}  // namespace

Answer list_apps() {
  auto list = ordered_json::array();
  for (const auto& app : loam_core::scan::scan(loam_core::scan::default_roots())) {
    auto json = loam_core::app::to_json(app);
    if (!json) return json_answer(json);
    list.push_back(std::move(*json));
  }
  return json_answer(list);
}

Answer check_updates(Desktop& desktop, Inner& inner) {
  auto scanned = run_check(desktop, inner);
  if (!scanned) return loam_core::fail(std::move(scanned.error()));
  return std::to_string(*scanned);
}

Answer update_apps(Desktop& desktop, Inner& inner, std::vector<std::string> ids) {
  auto outcomes = run_updates(desktop, inner, std::move(ids), true);
  if (!outcomes) return loam_core::fail(std::move(outcomes.error()));
  return kNullText;
}

Answer check_self_update(Desktop& desktop, Inner& inner) { return check_self_update_body(desktop, inner); }

Answer install_self_update(Desktop& desktop, Inner& inner) { return install_self_update_body(desktop, inner); }

Answer list_backups(const Inner& inner) {
  if (!inner.dirs) return loam_core::fail(kNoHome);
  auto list = ordered_json::array();
  for (const auto& backup : loam_core::update::list_backups(inner.dirs->backups)) {
    list.push_back(loam_core::update::to_json(backup));
  }
  return json_answer(list);
}

// The applications whose backups do not count as deleted: those the last complete scan found,
// and of the others those still in the folder that held them or whose folder cannot be read (a
// drive unplugged). None before a scan has found anything.
loam_core::backups::BundleIds not_deleted(const Inner& inner) {
  auto installed = inner.installed_bundle_ids();
  if (installed.empty()) return installed;
  auto absent = loam_core::backups::absent_apps(loam_core::update::list_backups(inner.dirs->backups), installed,
                                                loam_core::scan::default_roots());
  installed.merge(absent.found);
  installed.merge(absent.unreached);
  return installed;
}

Answer backup_summary(const Inner& inner) {
  if (!inner.dirs) return loam_core::fail(kNoHome);
  const auto installed = not_deleted(inner);
  auto summary = loam_core::backups::summary(inner.dirs->backups, installed);
  // Before a scan has found anything, no application counts as deleted.
  if (installed.empty()) summary.deleted_apps_bytes = 0;
  return json_answer(loam_core::backups::to_json(summary));
}

Answer delete_backups(Desktop& desktop, Inner& inner, const std::string& scope) {
  if (!inner.dirs) return loam_core::fail(kNoHome);
  auto work = InstallerWork::begin(desktop, inner);
  if (!work) return loam_core::fail(kWaitForUpdates);
  if (scope != "deleted" && scope != "all") return std::string("0");
  // Never while another Loam's script may be reading a backup it restores.
  const auto installer = loam_core::update::InstallerLock::take(inner.dirs->staging);
  if (!installer) return loam_core::fail(installer.error());
  std::optional<loam_core::backups::BundleIds> keep;
  if (scope == "deleted") {
    // The last complete scan: a running check has stored only what it checked so far.
    keep = not_deleted(inner);
    if (keep->empty()) return std::string("0");
    // Nor those of an application whose aside copy recovery still holds.
    keep->merge(loam_core::update::held_bundle_ids(inner.dirs->staging));
  }
  const size_t removed = loam_core::backups::delete_backups(inner.dirs->backups, keep);
  // Every page that offers roll-backs follows, not only the one that asked.
  if (removed > 0) (void)emit(desktop, events::backups_changed());
  return std::to_string(removed);
}

Answer roll_back(Desktop& desktop, Inner& inner, const std::string& path) {
  auto work = InstallerWork::begin(desktop, inner);
  if (!work) return loam_core::fail(kWaitForUpdates);
  const auto app = loam_core::app::InstalledApp::read(path);
  if (!app) return loam_core::fail(kNotInstalled);
  if (!inner.updater) return loam_core::fail(kNoHome);
  // Restoring the version that is there would change nothing but the user's skip.
  if (newest_backup_is_installed(inner.updater->backups, *app)) return loam_core::fail(kNothingToRollBack);
  auto restored = inner.updater->roll_back(*app);
  if (!restored) return loam_core::fail(std::move(restored.error()));
  {
    // A check that began before the roll-back must not show the update it undid.
    std::lock_guard lock(inner.reports_lock);
    inner.finished.forget(app->id());
  }

  // A skip that cannot be written is kept, told to every page and written at the next chance.
  (void)change_settings(desktop, inner,
                        [&](Settings& settings) { settings.skipped.insert_or_assign(app->bundle_id, app->version); });
  loam_core::history::Entry entry{
      .at = inner.seams.now(),
      .id = app->id(),
      .bundle_id = app->bundle_id,
      .name = app->name,
      .from = app->version,
      .to = *restored,
      .source = std::nullopt,
      .how = loam_core::history::Trigger::manual,
      .outcome = loam_core::history::Outcome::rolledBack,
      .message = app->version + " will be skipped",
  };
  append_history(desktop, inner, {std::move(entry)});
  work->end();
  recheck(desktop, inner, path);
  (void)emit(desktop, events::history_changed());
  return json_answer(ordered_json(*restored));
}

Answer app_icon(const std::string& path, const std::string& icon_file) {
  const auto url = loam_core::icon::data_url(path, icon_file);
  return json_answer(url ? ordered_json(*url) : ordered_json(nullptr));
}

Answer send_report(const Inner& inner, loam_core::feedback::WrongVersion report) {
  auto web = inner.seams.new_web();
  auto macos = loam_core::platform::command_output(std::string(loam_core::util::tool::sw_vers), {"-productVersion"});
  auto sent = loam_core::feedback::send_report(*web.post, std::move(report), config::kVersion, std::move(macos));
  if (!sent) return loam_core::fail(std::move(sent.error()));
  return kNullText;
}

}  // namespace loam_lib::commands
