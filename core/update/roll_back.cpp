#include "core/update/roll_back.hpp"

#include <algorithm>

#include "core/backups.hpp"
#include "core/scan.hpp"
#include "core/update/code_identity.hpp"
#include "core/update/installer_lock.hpp"
#include "core/update/run.hpp"
#include "core/update/recovery.hpp"
#include "core/update/scripts.hpp"
#include "core/update/updater.hpp"

namespace loam_core::update {

Result<std::string> restore_newest_backup(const std::filesystem::path& staging, const std::filesystem::path& backups,
                                          const app::InstalledApp& app, const macos::Sleeper& sleep,
                                          const FlushPath& flush) {
  const auto lock = InstallerLock::take(staging);
  if (!lock) return fail(lock.error());
  const auto all = list_backups(backups);
  const auto backup =
      std::ranges::find_if(all, [&](const Backup& b) { return b.newest && b.bundle_id == app.bundle_id; });
  if (backup == all.end()) return fail("there's no backup of this app");

  if (macos::is_running(app.path) && !macos::quit_app(app.path, app.bundle_id, kQuitSeconds, sleep)) {
    return fail(app.name + " is still open. Quit it first.");
  }

  // An earlier run may have left the application aside: it goes back before anything else, with
  // the administrator's rights where it needs them.
  recover(staging, backups, scan::default_roots());
  settle_as_admin(staging, kRestorePrompt, scan::default_roots());
  if (auto made = make_private_dir(staging); !made) return fail(made.error());
  // Loam copies the backup itself wherever it can and flushes it; a copy that failed is missing,
  // and the script reports that copying failed.
  const bool admin = needs_admin(app.path);
  auto replace = replace_in_place(staging, backup->path, app.path, "rollback-old", admin);
  // Root restores this very copy of the backup, as Loam reads it now, over the copy Loam reads in
  // the place now.
  if (admin) {
    replace.identity = code_identity(backup->path);
    replace.installed_id = file_id(app.path);
  }
  const std::vector<CommitStep> steps{CommitStep{0, std::move(replace)}};
  const auto output =
      run_steps(staging / "rollback.sh", steps, admin ? std::optional<std::string_view>(kRestorePrompt) : std::nullopt, flush);
  if (!output) return fail(output.error());

  const auto results = read_script_results(*output);
  if (results.empty()) return fail("the restore didn't report back");
  if (results.front().message) return fail(*results.front().message);
  // Only now is the aside copy of the replaced version no longer needed.
  clear_staging(staging);
  return backup->version;
}

Result<std::string> Updater::roll_back(const app::InstalledApp& app) const {
  return restore_newest_backup(staging, backups, app, macos::real_sleep);
}

}  // namespace loam_core::update
