#pragma once
// One batch of updates: hand-offs, downloads staged on three threads, quitting and backing up,
// the user and administrator install scripts, Homebrew upgrades, reopening and clean-up. Every
// outcome reaches the caller as a phase; each job that is not a repeated id gets one final phase.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/macos.hpp"
#include "core/update/job.hpp"
#include "core/update/scripts.hpp"
#include "core/update/stage.hpp"
#include "core/util/result.hpp"

namespace loam_core::update {

struct Updater;

// Room the staging folder's volume must have before anything is downloaded.
inline constexpr std::uint64_t kFreeSpaceFloor = 2'000'000'000;
// How long a running application is given to quit.
inline constexpr std::uint64_t kQuitSeconds = 20;
inline constexpr std::string_view kAppStoreUpdatesPage = "macappstore://showUpdatesPage";
inline constexpr std::string_view kInstallPrompt =
    "Loam needs your password to replace apps it can't change on its own.";

// Stages one download job: `stage` with no expected digest.
using Stager = std::function<Result<Staged>(const Updater& updater, std::size_t index, const Job& job,
                                            const Progress& progress)>;
Result<Staged> stage_without_digest(const Updater& updater, std::size_t index, const Job& job,
                                    const Progress& progress);

// What a run stages with and waits with; tests replace them.
struct RunHooks {
  Stager stage = stage_without_digest;
  macos::Sleeper sleep = macos::real_sleep;
  FlushPath flush = flush_to_disk;  // Loam's flush of the copies it makes for the scripts
};

// Runs the batch (Updater::run_with). `manual` is false for the scheduler's automatic updates:
// then nothing that needs a password is quit, backed up or installed.
void run_jobs(const Updater& updater, std::vector<Job> jobs, const Progress& progress, bool manual,
              const RunHooks& hooks = {});

// The staged updates, in the order the staging threads finished them.
class StagedList {
 public:
  void add(Staged staged);
  std::vector<Staged> take();

 private:
  std::mutex mutex_;
  std::vector<Staged> items_;
};

// The body of one staging thread: takes positions in `downloads` from `next` until they run out,
// stages each, fails the job on an error and adds a staged update to `staged`.
void staging_worker(const Updater& updater, std::span<const Job> downloads, std::atomic<std::size_t>& next,
                    StagedList& staged, const Progress& progress, const Stager& stage);

// Keeps only the newest backup of each application, and every backup of one whose aside copy
// recovery still holds; the others are removed as every deletion of a backup is.
void remove_older_backups(const std::filesystem::path& backups, const std::filesystem::path& staging);

// Quits the job's application when it runs (adding it to `quit`) and backs it up into `backups`.
// False, after sending the job's failed phase, when the job must not go on.
bool quit_and_backup(const Job& job, const Progress& progress, std::vector<std::filesystem::path>& quit,
                     const std::filesystem::path& backups, const macos::Sleeper& sleep);

// Done with the version the application at the job's path now reports, or failed when it is
// missing or still reports the version and build it had.
Phase verify_installed(const Job& job);

// Whether replacing this bundle needs administrator rights: it or HOME cannot be read, another
// user owns it, or its folder does not take a new file. The probe file is created exclusively,
// never through a symbolic link, and removed again.
bool needs_admin(const std::filesystem::path& bundle);

// Homebrew, for the jobs of the Homebrew list (all with homebrew routes, already quit and backed
// up): upgrades their casks in one `brew` call and verifies each application.
void upgrade_casks(const std::filesystem::path& staging, const std::vector<Job>& jobs, bool manual,
                   const Progress& progress);

// The askpass.sh Homebrew runs for a password: a password dialog in manual runs, a refusal in
// automatic ones.
std::string askpass_script(bool manual);

// The message of the first "Error:" line of Homebrew's standard error, without its leading
// markers; none when no line begins with "Error:".
std::optional<std::string> homebrew_error(std::string_view err);

// False for a cask token that `brew` would read as an option.
bool is_cask_argument(std::string_view token);

}  // namespace loam_core::update
