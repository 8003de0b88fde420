#include "shell/check_run.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/platform.hpp"
#include "core/scan.hpp"
#include "core/update/installer_lock.hpp"
#include "core/update/recovery.hpp"
#include "core/settings/choices.hpp"
#include "shell/events.hpp"
#include "shell/tray.hpp"
#include "shell/update_run.hpp"

namespace loam_lib {

namespace app = loam_core::app;
namespace backups = loam_core::backups;
namespace check = loam_core::check;
namespace settings = loam_core::settings;
namespace update = loam_core::update;

std::optional<check::Report> reapplied_report(check::Report& report, const settings::Settings& settings,
                                              std::uint64_t now) {
  const auto before = report.hold;
  settings::apply_choices(report, settings, now);
  if (report.hold == before) return std::nullopt;
  return report;
}

void prune_keeping(const std::filesystem::path& backups_dir, std::uint32_t days, std::uint64_t cap_bytes,
                   const std::optional<backups::BundleIds>& installed, std::uint64_t now,
                   const std::set<std::filesystem::path>& keep, const std::set<std::string>& held) {
  std::vector<std::pair<update::Backup, std::uint64_t>> sized;
  std::uint64_t kept_bytes = 0;
  for (auto& backup : update::list_backups(backups_dir)) {
    const auto size = backups::dir_size(backup.path.parent_path());
    if (keep.contains(backup.path) || held.contains(backup.bundle_id)) {
      kept_bytes += size;
    } else {
      sized.emplace_back(std::move(backup), size);
    }
  }
  // The kept backups take their room first; 1 byte rather than 0, which would mean no limit.
  std::uint64_t cap = cap_bytes;
  if (cap != 0) cap = cap > kept_bytes ? cap - kept_bytes : 1;
  for (const auto i : backups::to_prune(sized, days, cap, installed, now)) {
    backups::remove_with_empty_parents(sized[i].first.path);
  }
}


namespace {

// A report as stored: marked when an update finished after the run's `mark` left the
// application changed, with the choices of the settings stored at this moment. Called with the
// reports lock held, so a choice made meanwhile either is in these settings or is re-applied
// after this report was stored.
void store_locked(Inner& inner, check::Report& report, std::uint64_t now, std::uint64_t mark) {
  if (const auto* installed = inner.finished.since(report.id, mark)) mark_updated(report, *installed);
  settings::apply_choices(report, inner.settings(), now);
  inner.seams.checkpoint("store report");
  inner.reports.insert_or_assign(report.id, report);
}

void store_and_send(Desktop& desktop, Inner& inner, check::Report report, std::uint64_t now, std::uint64_t mark) {
  {
    std::lock_guard lock(inner.reports_lock);
    inner.seams.checkpoint("report to store");
    store_locked(inner, report, now, mark);
  }
  (void)emit_report(desktop, std::move(report));
}

// Ends a check that could not check the applications: the last check stays as it was and the
// pages stop waiting for reports (before any check, they learn when this one began).
loam_core::Result<std::uint64_t> end_unchecked(Desktop& desktop, Inner& inner, BusyGuard& busy, std::uint64_t began,
                                               std::string error) {
  std::optional<std::uint64_t> last_check;
  {
    std::lock_guard lock(inner.state_lock);
    last_check = inner.state.last_check;
  }
  busy.release();
  refresh_tray(desktop, inner);
  (void)emit(desktop, events::check_finished(last_check.value_or(began)));
  return loam_core::fail(std::move(error));
}

std::uint64_t finished_mark(Inner& inner) {
  std::lock_guard lock(inner.reports_lock);
  return inner.finished.mark();
}

}  // namespace

loam_core::Result<std::uint64_t> run_check(Desktop& desktop, Inner& inner) {
  auto busy = BusyGuard::acquire(inner.checking);
  if (!busy) return loam_core::fail(kCheckRunning);
  (void)users_settings(desktop, inner);
  const Settings copy = inner.settings();

  // The environment's tools run while the application folders are scanned, or after the scan
  // when no thread can start for them.
  auto environment =
      std::async(std::launch::async | std::launch::deferred, [] { return loam_core::platform::environment(); });
  const std::uint64_t mark = finished_mark(inner);
  // A scan that overlapped an install may miss an application that stood aside for a moment;
  // only a scan with no installer at work tells which applications were deleted.
  const auto generation = update::installer_generation().load();
  const auto apps = loam_core::scan::scan(loam_core::scan::default_roots());
  const bool complete = update::installer_idle_between(generation, update::installer_generation().load());
  inner.checker.refresh(environment.get());
  (void)emit(desktop, events::check_started(apps));

  {
    std::lock_guard lock(inner.reports_lock);
    inner.reports.clear();
    std::set<std::string> found;
    for (const auto& app : apps) found.insert(app.bundle_id);
    if (complete) inner.scanned = std::move(found);
  }
  const std::unordered_set<std::string> beta(copy.beta.begin(), copy.beta.end());
  const std::uint64_t check_time = inner.seams.now();

  const auto checked = inner.checker.check_all(
      apps,
      [&](const app::InstalledApp& app) {
        check::CheckOptions options;
        if (const auto pin = copy.pinned.find(app.bundle_id); pin != copy.pinned.end()) options.pin = pin->second;
        options.beta = beta.contains(app.bundle_id);
        return options;
      },
      kCheckWorkers, [&](check::Report report) { store_and_send(desktop, inner, std::move(report), check_time, mark); });
  if (!checked) return end_unchecked(desktop, inner, *busy, check_time, checked.error());

  std::vector<check::Report> reports;
  {
    std::lock_guard lock(inner.reports_lock);
    reports.reserve(inner.reports.size());
    for (const auto& [id, report] : inner.reports) reports.push_back(report);
  }
  std::optional<settings::Notification> notification;
  {
    std::lock_guard lock(inner.state_lock);
    inner.state.last_check = check_time;
    notification = settings::notification_text(settings::fresh_updates(reports, copy.ignored, inner.state));
  }
  persist_state(desktop, inner);
  if (copy.notify && notification) (void)desktop.notify(notification->title, notification->body);

  busy->release();
  refresh_tray(desktop, inner);
  // Only a scan no install overlapped tells where each application is.
  static const std::vector<app::InstalledApp> none;
  prune_or_tell(desktop, inner, {}, complete ? apps : none);
  (void)emit(desktop, events::check_finished(check_time));
  return static_cast<std::uint64_t>(apps.size());
}

void recheck(Desktop& desktop, Inner& inner, const std::string& path) {
  const auto app = app::InstalledApp::read(path);
  if (!app) return;
  const Settings copy = inner.settings();
  check::CheckOptions options;
  if (const auto pin = copy.pinned.find(app->bundle_id); pin != copy.pinned.end()) options.pin = pin->second;
  options.beta = std::ranges::find(copy.beta, app->bundle_id) != copy.beta.end();
  const std::uint64_t mark = finished_mark(inner);
  auto report = inner.checker.check_with(*app, options);
  store_and_send(desktop, inner, std::move(report), inner.seams.now(), mark);
  refresh_tray(desktop, inner);
}

void reapply_choices(Desktop& desktop, Inner& inner) {
  const Settings copy = inner.settings();
  const std::uint64_t now = inner.seams.now();
  std::vector<check::Report> changed;
  {
    std::lock_guard lock(inner.reports_lock);
    for (auto& [id, report] : inner.reports) {
      if (auto copy_of = reapplied_report(report, copy, now)) changed.push_back(std::move(*copy_of));
    }
  }
  for (auto& report : changed) (void)emit_report(desktop, std::move(report));
  refresh_tray(desktop, inner);
}

bool users_settings(Desktop& desktop, Inner& inner) {
  const auto read = read_unread_settings(desktop, inner);
  if (read == SettingsRead::now) {
    (void)desktop.set_activation_policy(inner.settings().show_in_dock ? ActivationPolicy::regular
                                                                      : ActivationPolicy::accessory);
    reapply_choices(desktop, inner);
  }
  return read != SettingsRead::not_yet;
}

loam_core::Result<void> prune_backups(Inner& inner, const std::set<std::filesystem::path>& keep,
                                      const std::vector<app::InstalledApp>& found) {
  // Never by the defaults that stand in for settings that could not be read.
  if (!inner.settings_read()) return {};
  const Settings copy = inner.settings();
  if (!inner.dirs) return {};
  // Never beside an installer at work (an update run, a roll-back, a deletion): that run prunes
  // when it ends, so this pass is skipped rather than waited for.
  auto installer = loam_core::update::InstallerLock::try_take_or_fail(inner.dirs->staging);
  if (!installer) return loam_core::fail(std::move(installer.error()));
  if (!*installer) return {};
  // Backups follow their application, so one moved since its backup is looked for where it is.
  backups::follow_apps(inner.dirs->backups, found);
  // An application whose aside copy recovery could not put back may have no other way back.
  auto held = update::held_bundle_ids(inner.dirs->staging);
  auto installed = inner.installed_bundle_ids();
  std::optional<backups::BundleIds> set;
  if (!installed.empty()) {
    // Deleted only where the folder that held it reads without it; one out of reach (a drive
    // unplugged) keeps its backups until it can be read.
    auto absent =
        backups::absent_apps(update::list_backups(inner.dirs->backups), installed, loam_core::scan::default_roots());
    installed.merge(absent.found);
    held.merge(absent.unreached);
    set = std::move(installed);
  }
  prune_keeping(inner.dirs->backups, copy.backup_days,
                static_cast<std::uint64_t>(copy.backup_max_gb) * 1'000'000'000ULL, set, inner.seams.now(), keep, held);
  return {};
}

void prune_or_tell(Desktop& desktop, Inner& inner, const std::set<std::filesystem::path>& keep,
                   const std::vector<app::InstalledApp>& found) {
  if (auto pruned = prune_backups(inner, keep, found); !pruned) tell_failure(desktop, pruned.error());
}

}  // namespace loam_lib
