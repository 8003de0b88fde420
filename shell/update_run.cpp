/*
 * Carries a batch of updates from report ids to recorded results. Stored reports become jobs, the
 * updater works through them and reports phases from its own threads, and the final phases then
 * flow back into the history, the reports and the tray. The reports lock is held only to copy the
 * jobs out and to write the results in, so reports may change or vanish while the updater works.
 */
#include "shell/update_run.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/update/file_name.hpp"
#include "shell/check_run.hpp"
#include "shell/tray.hpp"

namespace loam_lib {

namespace check = loam_core::check;
namespace history = loam_core::history;
namespace update = loam_core::update;

std::optional<history::Entry> entry_for(const update::Job& job, const update::Phase& phase, std::uint64_t at,
                                        bool manual) {
  if (!update::is_final(phase)) return std::nullopt;
  // Filled in as a success at the offered version; the visit below corrects what the phase tells
  // differently. An offer of 2.0 that ended done at 2.0.1 is recorded with 2.0.1, while a failed
  // one keeps 2.0.
  history::Entry entry{
      .at = at,
      .id = job.id,
      .bundle_id = job.app.bundle_id,
      .name = job.app.name,
      .from = job.app.version,
      .to = job.version,
      .source = job.source ? std::optional<std::string>(loam_core::sources::name(*job.source)) : std::nullopt,
      .how = manual ? history::Trigger::manual : history::Trigger::automatic,
      .outcome = history::Outcome::updated,
      .message = std::nullopt,
  };
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, update::phase::Done>) {
          entry.to = p.version;
        } else if constexpr (std::is_same_v<P, update::phase::Handoff>) {
          entry.outcome = history::Outcome::handedOff;
          entry.message = p.message;
        } else if constexpr (std::is_same_v<P, update::phase::Failed>) {
          entry.outcome = history::Outcome::failed;
          entry.message = p.message;
        }
      },
      phase);
  return entry;
}

void mark_updated(check::Report& report, const InstalledNow& now) {
  // Version and build must both match. A match means the report was made after the update, so its
  // status and hold stand, even when it offers a still newer version.
  if (report.app.version == now.version && report.app.build == now.build) return;
  report.status = check::Status::upToDate;
  report.app.version = now.version;
  report.app.build = now.build;
  report.hold.reset();
}

namespace {

// The outcomes of one run, filled from the updater's threads.
class OutcomeList {
 public:
  void add(std::string id, update::Phase phase) {
    std::lock_guard lock(mutex_);
    outcomes_.emplace_back(std::move(id), std::move(phase));
  }
  // Moves the list out, so it is meant to be called once, after the updater's last callback.
  Outcomes take() {
    std::lock_guard lock(mutex_);
    return std::move(outcomes_);
  }

 private:
  std::mutex mutex_;
  Outcomes outcomes_;
};

// Where the run backs up a job's application: the copy roll-back restores.
std::filesystem::path backup_of(const std::filesystem::path& backups, const update::Job& job) {
  // The job still carries the version from before the update, so this is the path of the replaced
  // copy, not of the new one.
  return backups / job.app.bundle_id / update::file_name_from_url(job.app.version) / (job.app.file_name + ".app");
}

// What an update that ended done left installed: the bundle as read now, else the version the
// updater found.
InstalledNow installed_after(const update::Job& job, const update::phase::Done& done) {
  if (auto app = loam_core::app::InstalledApp::read(job.app.path)) return {app->version, app->build};
  // Without a readable bundle the build is unknown, and mark_updated then clears the build in the
  // report.
  return {done.version, std::nullopt};
}

}  // namespace

// Reads the map without locking, so the caller holds the reports lock. A repeated id makes a
// repeated job.
std::vector<update::Job> jobs_for_ids(const std::vector<std::string>& ids, const std::map<std::string, Report>& reports) {
  std::vector<update::Job> jobs;
  for (const auto& id : ids) {
    const auto it = reports.find(id);
    if (it == reports.end()) continue;
    if (auto job = update::Job::from_report(it->second)) jobs.push_back(std::move(*job));
  }
  return jobs;
}

loam_core::Result<Outcomes> run_updates(Desktop& desktop, Inner& inner, std::vector<std::string> ids, bool manual) {
  // Tested before the guard, so this refusal never touches the updating flag.
  if (!inner.updater) return loam_core::fail(kNoHome);
  auto busy = BusyGuard::acquire(inner.updating);
  if (!busy) return loam_core::fail(kUpdateRunning);

  std::vector<update::Job> jobs;
  {
    std::lock_guard lock(inner.reports_lock);
    jobs = jobs_for_ids(ids, inner.reports);
  }
  auto started = nlohmann::ordered_json::array();
  for (const auto& job : jobs) started.push_back(job.id);
  (void)desktop.emit("loam://update-started", check::dump_compact(started));

  OutcomeList outcomes;
  // The callback refers to locals of this function and the outcomes are taken right after, so no
  // callback may come once run_with has returned.
  inner.updater->run_with(
      jobs,
      [&](std::string id, update::Phase phase) {
        if (update::is_final(phase)) outcomes.add(id, phase);
        (void)desktop.emit("loam://update", check::dump_compact(update::to_json(id, phase)));
      },
      manual);
  Outcomes finished = outcomes.take();
  const std::uint64_t at = inner.seams.now();

  // What the updated applications are now, read before the reports are locked.
  std::vector<std::optional<InstalledNow>> now_installed;
  // Runs parallel to finished, index by index, and points into jobs, which must not change from
  // here on.
  std::vector<const update::Job*> job_of;
  for (const auto& [id, phase] : finished) {
    const auto job = std::ranges::find(jobs, id, &update::Job::id);
    job_of.push_back(job == jobs.end() ? nullptr : &*job);
    const auto* done = std::get_if<update::phase::Done>(&phase);
    now_installed.push_back(job != jobs.end() && done ? std::optional(installed_after(*job, *done)) : std::nullopt);
  }

  std::vector<history::Entry> entries;
  {
    std::lock_guard lock(inner.reports_lock);
    for (std::size_t i = 0; i < finished.size(); ++i) {
      if (job_of[i] == nullptr) continue;
      auto entry = entry_for(*job_of[i], finished[i].second, at, manual);
      if (!entry) continue;
      entries.push_back(std::move(*entry));
      // Failed and handed-off jobs get their history entry but leave the report and its offer
      // alone.
      if (!now_installed[i]) continue;
      // Recorded even if the report is gone, since a check running meanwhile may have emptied the
      // map and still bring a report read before the update.
      inner.finished.record(finished[i].first, *now_installed[i]);
      if (const auto it = inner.reports.find(finished[i].first); it != inner.reports.end()) {
        mark_updated(it->second, *now_installed[i]);
      }
    }
  }
  append_history(desktop, inner, std::move(entries));

  // Given back before the closing events, so a page that reacts to them can start the next run.
  busy->release();
  refresh_tray(desktop, inner);
  std::set<std::filesystem::path> made;
  // The set folds repeated jobs into one path. It names a path for each job, whatever its outcome,
  // and pruning is told of them all.
  for (const auto& job : jobs) made.insert(backup_of(inner.updater->backups, job));
  prune_or_tell(desktop, inner, made);
  (void)desktop.emit("loam://update-finished", "null");
  (void)desktop.emit("loam://history-changed", "null");
  return finished;
}

}  // namespace loam_lib
