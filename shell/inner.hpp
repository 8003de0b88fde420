#pragma once
// The shell's shared state: one Inner for the life of the process, shared by reference count
// between the desktop's handlers, the commands and the background threads. Each shared field
// has its own lock; take one at a time (the only nestings are reports, then state, and
// reports, then settings, for a report stored during a check).
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/check/checker.hpp"
#include "core/check/report.hpp"
#include "core/history.hpp"
#include "core/selfupdate.hpp"
#include "core/settings.hpp"
#include "core/settings/state.hpp"
#include "core/update/job.hpp"
#include "core/update/updater.hpp"
#include "core/util/result.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/finished_updates.hpp"
#include "shell/seams.hpp"
#include "shell/serial_lane.hpp"

namespace loam_lib {

using loam_core::check::Report;
using loam_core::settings::Settings;
using loam_core::settings::State;

struct Inner {
  Inner(Seams seams, std::unique_ptr<loam_core::fetch::Fetch> check_fetch,
        std::unique_ptr<const loam_core::update::Updater> updater,
        std::optional<loam_core::update::Dirs> dirs,
        std::optional<std::filesystem::path> support_dir, Settings settings, State state);
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  // A copy of the stored settings, taken under their lock.
  Settings settings() const;
  // Whether the stored settings are the user's: false while settings.json could not be read.
  bool settings_read() const;

  // The bundle ids of the applications the last complete scan found; empty before the first
  // (a running check empties the reports, so they are no measure of what is installed).
  std::set<std::string> installed_bundle_ids() const;

  // Copies of the reports that offer an update the user has not held back, ordered by name
  // (for the scheduler; defined with the menu-bar icon).
  std::vector<Report> pending() const;

  const Seams seams;
  loam_core::check::Checker checker;
  // Absent when the home folder is unknown; then updates, roll-back and the self-update
  // install answer kNoHome.
  const std::unique_ptr<const loam_core::update::Updater> updater;
  const std::optional<loam_core::update::Dirs> dirs;
  // Absent when the home folder is unknown; then nothing is written.
  const std::optional<std::filesystem::path> support_dir;

  mutable std::mutex reports_lock;
  std::map<std::string, Report> reports;  // by report id
  // Also under reports_lock: the bundle ids of the last complete scan (none before the first)
  // and the updates installed since start-up and not rolled back.
  std::optional<std::set<std::string>> scanned;
  FinishedUpdates finished;

  mutable std::mutex settings_lock;
  Settings stored_settings;  // read through settings(), changed through change_settings()
  // Also under settings_lock: settings.json is there but could not be read, at start-up and
  // since; the stored settings are then the defaults with the changes made since, not the
  // user's, and nothing that acts on them for the user (pruning, automatic installs) runs.
  bool settings_unread = false;
  // Held across every copy-change-write-store of the settings, so changes never overtake one
  // another, the file always equals the stored value and the pages hear of them in order.
  std::mutex settings_writer;
  // Under settings_writer: what settings.json held when it was last read or written (the
  // defaults when it was missing or could not be read).
  Settings settings_in_file;
  // Under settings_writer: the stored settings hold a change that settings.json could not take;
  // the next write of any of Loam's files, and the end of the process, write them.
  bool settings_unsaved = false;
  // Where the pages' settings changes run, in the order they came: a save waiting for another
  // process's lock on the support folder holds no other command.
  SerialLane settings_changes;

  mutable std::mutex state_lock;
  State state;

  // Held across every append to history.json, so the end of the process can wait for one.
  std::mutex history_writer;

  mutable std::mutex self_update_lock;
  std::optional<loam_core::selfupdate::SelfUpdate> self_update;

  mutable std::mutex tray_lock;
  std::optional<std::string> tray;  // id of the menu-bar icon once it exists

  std::atomic<bool> checking{false};
  std::atomic<bool> updating{false};
};

using InnerRef = std::shared_ptr<Inner>;

// The answer of operations that need the home folder when it is unknown.
inline constexpr const char* kNoHome = "Loam can't find your home folder";

// Sets a busy flag for one run and clears it on every way out. `acquire` fails when the flag is
// already set (another run of the kind is in progress) and then leaves it alone.
class BusyGuard {
 public:
  static std::optional<BusyGuard> acquire(std::atomic<bool>& flag);
  BusyGuard(BusyGuard&& other) noexcept;
  BusyGuard& operator=(BusyGuard&&) = delete;
  ~BusyGuard();

  // Clears the flag now (before the end-of-run refresh shows the idle state).
  void release();

 private:
  explicit BusyGuard(std::atomic<bool>& flag) : flag_(&flag) {}
  std::atomic<bool>* flag_;
};

// Writes state.json from the stored state under the state lock, then the settings a failed
// write left unsaved; without a support folder does nothing. A write error is told
// (tell_save_failed).
void persist_state(Desktop& desktop, Inner& inner);

// Appends the entries to history.json as one history writer, then writes the settings a failed
// write left unsaved; without a support folder does nothing. A write error is told
// (tell_save_failed).
void append_history(Desktop& desktop, Inner& inner, std::vector<loam_core::history::Entry> entries);

// Tells a failure of background work, which no command answers, on standard error and to the
// pages (loam://save-failed).
void tell_failure(Desktop& desktop, const std::string& message);

// What a save that failed says: "Loam couldn't save {file}: {error}".
std::string save_failed_text(std::string_view file, const std::string& error);

// Tells every page a save that failed, in the words of save_failed_text.
void tell_save_failed(Desktop& desktop, std::string_view file, const std::string& error);

// Normalises a copy of `settings`, writes it (when a support folder is known) and stores it,
// whatever the write gave (a failed write is told and left unsaved, as change_settings does).
void save_settings(Desktop& desktop, Inner& inner, const Settings& settings);

// Lets `change` alter the stored settings, normalises them, writes them and stores them, then
// tells every page, all as one writer, so concurrent changes are never lost and the pages hear
// them in order. The change is made over settings.json as it is at that moment, with this
// process's changes since it last read or wrote the file: another Loam's change, and the user's
// settings that failed to load at start-up but read now, are kept. Answers the settings now
// stored. When settings.json cannot be written they are stored all the same and written at the
// next chance (Inner::settings_unsaved), every page is told, and the answer is what they were
// told: "Loam couldn't save settings.json: {error}". `change` is then applied a second time,
// over the stored settings, so it must only change its copy.
//
//   change_settings(desktop, inner, [&](Settings& s) { s.skipped[id] = version; });
loam_core::Result<Settings> change_settings(Desktop& desktop, Inner& inner,
                                            const std::function<void(Settings&)>& change);

// Writes the stored settings when a failed write left them unsaved, and tells the pages what
// was written; a write that fails again is told again.
void write_unsaved_settings(Desktop& desktop, Inner& inner);

// The same at the end of the process, by a caller that already holds the settings writer:
// stores and tells nothing, and answers the words of a failure.
loam_core::Result<void> write_unsaved_settings_at_end(Inner& inner);

// What read_unread_settings found.
enum class SettingsRead : std::uint8_t {
  before,   // the stored settings were the user's already
  now,      // settings.json read at last
  not_yet,  // it still cannot be read
};

// While settings.json could not be read: reads it again, and once it reads, the stored settings
// become the file's with this process's changes since start-up, and the pages hear of them.
SettingsRead read_unread_settings(Desktop& desktop, Inner& inner);

}  // namespace loam_lib
