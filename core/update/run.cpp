#include "core/update/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/backups.hpp"
#include "core/launch.hpp"
#include "core/scan.hpp"
#include "core/update/installer_lock.hpp"
#include "core/update/recovery.hpp"
#include "core/update/scripts.hpp"
#include "core/update/updater.hpp"
#include "core/util/paths.hpp"
#include "core/util/threads.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kStagingThreads = 3;

void fail_job(const Progress& progress, const Job& job, std::string message) {
  progress(job.id, phase::Failed{std::move(message)});
}

void fail_all(const Progress& progress, const std::vector<Job>& jobs, const std::string& message) {
  for (const auto& job : jobs) fail_job(progress, job, message);
}

// The kept jobs of a batch by install route, each in input order.
struct Groups {
  std::vector<Job> homebrew;
  std::vector<Job> app_store;
  std::vector<Job> downloads;
  std::vector<Job> handoffs;
};

// Fails what would need the installer's folders: the downloads and Homebrew's casks.
void fail_installs(const Progress& progress, const Groups& groups, const std::string& message) {
  fail_all(progress, groups.downloads, message);
  fail_all(progress, groups.homebrew, message);
}

// Queues every job, drops repeated ids and sorts the rest by route.
Groups queue(std::vector<Job> jobs, const Progress& progress) {
  for (const auto& job : jobs) progress(job.id, phase::Queued{});
  Groups groups;
  std::unordered_set<std::string> seen;
  for (auto& job : jobs) {
    if (!seen.insert(job.id).second) continue;
    if (std::holds_alternative<check::install::Homebrew>(job.install)) {
      groups.homebrew.push_back(std::move(job));
    } else if (std::holds_alternative<check::install::AppStore>(job.install)) {
      groups.app_store.push_back(std::move(job));
    } else if (std::holds_alternative<check::install::Download>(job.install)) {
      groups.downloads.push_back(std::move(job));
    } else {
      groups.handoffs.push_back(std::move(job));
    }
  }
  return groups;
}

Result<void> open_link(std::string_view url) {
  if (!launch::is_openable_url(url)) return fail("refusing to open " + std::string(url));
  return launch::open_with({std::string(url)});
}

// The App Store's updates page is opened once for all its jobs; their own links are not used.
void hand_to_app_store(const std::vector<Job>& jobs, const Progress& progress) {
  if (jobs.empty()) return;
  const auto opened = open_link(kAppStoreUpdatesPage);
  for (const auto& job : jobs) {
    if (opened) progress(job.id, phase::Handoff{"Finish in the App Store"});
    else fail_job(progress, job, opened.error());
  }
}

void hand_off(const Job& job, const Progress& progress) {
  Result<void> opened;
  std::string message;
  if (std::holds_alternative<check::install::OpenApp>(job.install)) {
    opened = launch::open_app(job.app.path);
    message = "Opened — finish in the app";
  } else if (const auto* website = std::get_if<check::install::Website>(&job.install)) {
    opened = open_link(website->url);
    message = "Opened the download page";
  } else if (const auto* vendor = std::get_if<check::install::Vendor>(&job.install)) {
    opened = launch::open_app(fs::path(vendor->path));
    message = "Opened its updater — finish there";
  } else {
    fail_job(progress, job, "Loam doesn't know how to update this app");
    return;
  }
  if (opened) progress(job.id, phase::Handoff{std::move(message)});
  else fail_job(progress, job, opened.error());
}

std::string low_space_message(std::uint64_t free) {
  char gigabytes[32];
  std::snprintf(gigabytes, sizeof gigabytes, "%.1f", static_cast<double>(free) / 1e9);
  return "Only " + std::string(gigabytes) + " GB free on this disk. Free up some space, then try again.";
}

// Stages every download job on three threads and gives the staged updates in the order they
// finished. The threads that start share the jobs; when none can start, every job fails.
std::vector<Staged> stage_all(const Updater& updater, const std::vector<Job>& downloads, const Progress& progress,
                              const Stager& stage) {
  StagedList staged;
  std::atomic<std::size_t> next = 0;
  std::vector<std::thread> threads;
  threads.reserve(kStagingThreads);
  try {
    for (std::size_t i = 0; i < kStagingThreads; ++i) {
      threads.emplace_back([&] { staging_worker(updater, downloads, next, staged, progress, stage); });
    }
  } catch (const std::system_error& error) {
    if (threads.empty()) fail_all(progress, downloads, util::no_thread(error));
  }
  for (auto& thread : threads) thread.join();
  return staged.take();
}

// A staged update with the decision where it is installed.
// The installed copy is named as Loam read it when it backed it up (file_id).
struct Ready {
  Staged staged;
  bool admin = false;
  std::string installed_id;
};

// An update in one of the two install lists, with its step index.
struct Entry {
  std::uint64_t n = 0;
  Staged staged;
  std::string installed_id;
};

// Installs one list through one script run and gives each job its final phase.
void install_list(const fs::path& staging, const std::vector<Entry>& list, bool admin, const Progress& progress,
                  const FlushPath& flush) {
  if (list.empty()) return;
  std::vector<CommitStep> steps;
  steps.reserve(list.size());
  for (const auto& entry : list) {
    progress(entry.staged.job.id, phase::Installing{});
    if (const auto* app = std::get_if<unpacked::App>(&entry.staged.unpacked)) {
      // Its own name, apart from the numbered download folders. Loam makes the new copy itself
      // wherever it can, so it can flush it to the disk.
      auto replace = replace_in_place(staging, app->path, entry.staged.job.app.path, "aside-" + std::to_string(entry.n), admin);
      replace.identity = entry.staged.identity;
      replace.installed_id = entry.installed_id;
      steps.push_back({entry.n, std::move(replace)});
    } else {
      steps.push_back({entry.n, CommitStep::Package{std::get<unpacked::Pkg>(entry.staged.unpacked).path}});
    }
  }
  const fs::path script = staging / (admin ? "commit-admin.sh" : "commit.sh");
  const Result<std::string> ran =
      run_steps(script, steps, admin ? std::optional<std::string_view>(kInstallPrompt) : std::nullopt, flush);
  const std::vector<ScriptResult> results = ran ? read_script_results(*ran) : std::vector<ScriptResult>{};
  // Only the password prompt answers -128 for a cancelled dialog.
  const bool cancelled = admin && !ran && ran.error().find("-128") != std::string::npos;
  for (const auto& entry : list) {
    const Job& job = entry.staged.job;
    const auto result = std::ranges::find(results, entry.n, &ScriptResult::n);
    if (result != results.end()) {
      if (result->message) fail_job(progress, job, *result->message);
      else progress(job.id, verify_installed(job));
    } else if (ran) {
      fail_job(progress, job, "The install step didn't report back");
    } else if (cancelled) {
      fail_job(progress, job, "Cancelled");
    } else {
      fail_job(progress, job, ran.error());
    }
  }
}

}  // namespace

Result<Staged> stage_without_digest(const Updater& updater, std::size_t index, const Job& job,
                                    const Progress& progress) {
  return stage(updater, index, job, progress, std::nullopt);
}

void remove_older_backups(const fs::path& backups, const fs::path& staging) {
  const auto held = held_bundle_ids(staging);
  for (const auto& backup : list_backups(backups)) {
    if (backup.newest || held.contains(backup.bundle_id)) continue;
    backups::remove_with_empty_parents(backup.path);
  }
}

void StagedList::add(Staged staged) {
  const std::lock_guard lock(mutex_);
  items_.push_back(std::move(staged));
}

std::vector<Staged> StagedList::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(items_, {});
}

void staging_worker(const Updater& updater, std::span<const Job> downloads, std::atomic<std::size_t>& next,
                    StagedList& staged, const Progress& progress, const Stager& stage) {
  for (;;) {
    const std::size_t index = next.fetch_add(1);
    if (index >= downloads.size()) return;
    const Job& job = downloads[index];
    auto result = stage(updater, index, job, progress);
    if (result) staged.add(std::move(*result));
    else fail_job(progress, job, result.error());
  }
}

bool quit_and_backup(const Job& job, const Progress& progress, std::vector<fs::path>& quit, const fs::path& backups,
                     const macos::Sleeper& sleep) {
  if (macos::is_running(job.app.path)) {
    progress(job.id, phase::Waiting{"Asking " + job.app.name + " to quit…"});
    if (!macos::quit_app(job.app.path, job.app.bundle_id, kQuitSeconds, sleep)) {
      fail_job(progress, job, job.app.name + " is still open. Quit it, then update again.");
      return false;
    }
    quit.push_back(job.app.path);
  }
  if (auto backup = backup_app(backups, job.app); !backup) {
    fail_job(progress, job, "Couldn't back up the current version, so nothing was changed: " + backup.error());
    return false;
  }
  return true;
}

void run_jobs(const Updater& updater, std::vector<Job> jobs, const Progress& progress, bool manual,
              const RunHooks& hooks) {
  const auto lock = InstallerLock::take(updater.staging);
  Groups groups = queue(std::move(jobs), progress);

  // What Loam hands to other programs does not need the staging folder.
  hand_to_app_store(groups.app_store, progress);
  for (const auto& job : groups.handoffs) hand_off(job, progress);
  if (!lock) {
    fail_installs(progress, groups, lock.error());
    return;
  }

  // Whatever an interrupted run left is settled before anything is staged or backed up; what
  // needs the administrator's rights too, when the user started the run and can be asked.
  recover(updater.staging, updater.backups, scan::default_roots());
  if (manual) settle_as_admin(updater.staging, kInstallPrompt, scan::default_roots());
  if (auto made = make_private_dir(updater.staging); !made) {
    fail_installs(progress, groups, "Loam can't write its cache: " + made.error());
    return;
  }

  if (!groups.downloads.empty()) {
    if (const auto free = macos::free_bytes(updater.staging); free && *free < kFreeSpaceFloor) {
      fail_installs(progress, groups, low_space_message(*free));
      return;
    }
  }

  std::vector<Staged> staged = stage_all(updater, groups.downloads, progress, hooks.stage);

  // Where each update will be installed is settled before anything is quit or backed up, so an
  // automatic run never touches an application it cannot install without a password.
  std::vector<fs::path> quit;
  std::vector<Ready> ready;
  for (auto& update : staged) {
    const bool admin =
        std::holds_alternative<unpacked::Pkg>(update.unpacked) || needs_admin(update.job.app.path);
    if (admin && !manual) {
      fail_job(progress, update.job, "Needs your password. Update it from Loam.");
      continue;
    }
    // The copy backed up is the copy the administrator's step may replace.
    std::string installed_id = file_id(update.job.app.path);
    if (!quit_and_backup(update.job, progress, quit, updater.backups, hooks.sleep)) continue;
    ready.push_back({std::move(update), admin, std::move(installed_id)});
  }

  std::vector<Job> casks;
  for (const auto& job : groups.homebrew) {
    const auto& token = std::get<check::install::Homebrew>(job.install).cask;
    if (!is_cask_argument(token)) {
      fail_job(progress, job, "\"" + token + "\" isn't a Homebrew cask name");
      continue;
    }
    if (quit_and_backup(job, progress, quit, updater.backups, hooks.sleep)) casks.push_back(job);
  }

  // One numbering across both lists, so the two scripts never share a step index. In automatic
  // runs the administrator list is empty.
  std::vector<Entry> user_list;
  std::vector<Entry> admin_list;
  for (std::size_t n = 0; n < ready.size(); ++n) {
    (ready[n].admin ? admin_list : user_list).push_back({n, std::move(ready[n].staged), std::move(ready[n].installed_id)});
  }
  install_list(updater.staging, user_list, false, progress, hooks.flush);
  install_list(updater.staging, admin_list, true, progress, hooks.flush);

  upgrade_casks(updater.staging, casks, manual, progress);

  for (const auto& path : quit) (void)launch::open_app(path);
  clear_staging(updater.staging);
  remove_older_backups(updater.backups, updater.staging);
}

void Updater::run_with(std::vector<Job> jobs, const Progress& progress, bool manual) const {
  run_jobs(*this, std::move(jobs), progress, manual);
}

}  // namespace loam_core::update
