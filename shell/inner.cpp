/*
 * Keeps the shared state in step with its files and with the pages. A settings change runs under
 * settings_writer: it is merged over the file, stored under the short settings_lock, then
 * announced before the next writer may start. A failed write leaves the change in memory and marks
 * it unsaved, and later state or history writes try it again. Those functions release their own
 * lock before the settings are touched, so the locks don't nest. BusyGuard separately lets one run
 * at a time hold a flag.
 */
#include "shell/inner.hpp"

#include <cstdio>
#include <utility>

#include "core/settings/change.hpp"
#include "shell/events.hpp"

namespace loam_lib {

namespace {

// The environment before the first full check: nothing known, arm64.
loam_core::check::Environment empty_environment() {
  loam_core::check::Environment environment;
  environment.arch = loam_core::arch::Arch::arm64;
  return environment;
}

}  // namespace

// Members initialise in declaration order, which this relies on: seams comes before checker, and
// stored_settings before settings_in_file. The parameter seams is already moved from when checker
// is built, hence this->seams.
Inner::Inner(Seams seams, std::unique_ptr<loam_core::fetch::Fetch> check_fetch,
             std::unique_ptr<const loam_core::update::Updater> updater,
             std::optional<loam_core::update::Dirs> dirs,
             std::optional<std::filesystem::path> support_dir, Settings settings, State state)
    : seams(std::move(seams)),
      checker(std::move(check_fetch), empty_environment(), loam_core::fetch::awake_time, {}, this->seams.new_thread),
      updater(std::move(updater)),
      dirs(std::move(dirs)),
      support_dir(std::move(support_dir)),
      stored_settings(std::move(settings)),
      settings_in_file(stored_settings),
      settings_changes(this->seams.pool),
      state(std::move(state)) {}

Settings Inner::settings() const {
  std::lock_guard lock(settings_lock);
  return stored_settings;
}

bool Inner::settings_read() const {
  std::lock_guard lock(settings_lock);
  return !settings_unread;
}

std::set<std::string> Inner::installed_bundle_ids() const {
  std::lock_guard lock(reports_lock);
  return scanned.value_or(std::set<std::string>{});
}

std::optional<BusyGuard> BusyGuard::acquire(std::atomic<bool>& flag) {
  // exchange sets the flag and reads its old value in one atomic step, so of two simultaneous
  // callers just one sees false. The loser gets no guard and so can't clear the winner's flag.
  if (flag.exchange(true)) return std::nullopt;
  return BusyGuard(flag);
}

// The source is left with a null flag. Without that, the temporary moved into acquire's optional
// would clear the flag as it is destroyed.
BusyGuard::BusyGuard(BusyGuard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}

BusyGuard::~BusyGuard() { release(); }

void BusyGuard::release() {
  // The pointer is dropped on the first release, so the destructor can't later clear a flag that
  // another run has set in the meantime.
  if (flag_ != nullptr) std::exchange(flag_, nullptr)->store(false);
}

void tell_failure(Desktop& desktop, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  (void)emit(desktop, events::save_failed(message));
}

std::string save_failed_text(std::string_view file, const std::string& error) {
  return "Loam couldn't save " + std::string(file) + ": " + error;
}

void tell_save_failed(Desktop& desktop, std::string_view file, const std::string& error) {
  tell_failure(desktop, save_failed_text(file, error));
}

void persist_state(Desktop& desktop, Inner& inner) {
  if (!inner.support_dir) return;
  loam_core::Result<void> saved;
  {
    // The lock covers the write too, so the state can't change while it is being saved. It ends
    // before the failure is told and settings_writer is taken.
    std::lock_guard lock(inner.state_lock);
    saved = loam_core::settings::save_state(*inner.support_dir, inner.state);
  }
  if (!saved) tell_save_failed(desktop, "state.json", saved.error());
  write_unsaved_settings(desktop, inner);
}

void append_history(Desktop& desktop, Inner& inner, std::vector<loam_core::history::Entry> entries) {
  if (!inner.support_dir) return;
  loam_core::Result<void> appended;
  {
    std::lock_guard lock(inner.history_writer);
    appended = loam_core::history::append(*inner.support_dir, std::move(entries), inner.seams.now());
  }
  if (!appended) tell_save_failed(desktop, "history.json", appended.error());
  write_unsaved_settings(desktop, inner);
}

namespace {

constexpr std::string_view kSettingsFile = "settings.json";

// Stores the settings and tells every page; the caller is the settings writer.
void store_and_tell(Desktop& desktop, Inner& inner, const Settings& next, bool read) {
  {
    // Covers the store alone; the pages are told after it is released, with settings_writer still
    // held to keep their order.
    std::lock_guard lock(inner.settings_lock);
    inner.stored_settings = next;
    if (read) inner.settings_unread = false;
  }
  (void)emit(desktop, events::settings_changed(next));
}

// `base` altered by `change`, normalised.
Settings changed_by(Settings base, const std::function<void(Settings&)>& change) {
  change(base);
  return std::move(base).normalised();
}

// Writes the stored settings `held`, altered by `change` and normalised, over settings.json as it
// is now, with what this process changed since it last read or wrote it; the caller is the
// settings writer and a support folder is known. Answers the settings written.
loam_core::Result<Settings> write_over_file(Inner& inner, const Settings& held,
                                            const std::function<void(Settings&)>& change) {
  const auto changed = [&](Settings base) { return changed_by(std::move(base), change); };
  auto written = loam_core::settings::update_settings(*inner.support_dir, [&](std::optional<Settings> on_disk) {
    if (!on_disk) return changed(held);
    // Three versions meet here: the file now, the file as last known, and the stored settings.
    // Where the last two differ is what this process changed, and `change` is applied on top.
    return changed(loam_core::settings::changed_over(*on_disk, inner.settings_in_file, held));
  });
  if (written) {
    // Updated on success only. After a failure the old value stays, so the pending changes still
    // show as differences at the next attempt.
    inner.settings_in_file = *written;
    inner.settings_unsaved = false;
  }
  return written;
}

}  // namespace

loam_core::Result<Settings> change_settings(Desktop& desktop, Inner& inner,
                                            const std::function<void(Settings&)>& change) {
  std::lock_guard writer(inner.settings_writer);
  // A copy is enough, because settings_writer keeps other changes out until this one is stored.
  const Settings held = inner.settings();
  if (!inner.support_dir) {
    const Settings next = changed_by(held, change);
    store_and_tell(desktop, inner, next, false);
    return next;
  }
  auto written = write_over_file(inner, held, change);
  if (written) {
    store_and_tell(desktop, inner, *written, true);
    return written;
  }
  // Kept in memory, said on every page, and written at the next chance.
  inner.settings_unsaved = true;
  // Starts again from the held settings, since the failed write gave no result. Passing false
  // leaves settings_unread as it was.
  store_and_tell(desktop, inner, changed_by(held, change), false);
  const std::string told = save_failed_text(kSettingsFile, written.error());
  tell_failure(desktop, told);
  return loam_core::fail(told);
}

void write_unsaved_settings(Desktop& desktop, Inner& inner) {
  if (!inner.support_dir) return;
  std::lock_guard writer(inner.settings_writer);
  if (!inner.settings_unsaved) return;
  // The empty change makes this a plain merge of what is stored over the file.
  auto written = write_over_file(inner, inner.settings(), [](Settings&) {});
  if (written) store_and_tell(desktop, inner, *written, true);
  else tell_save_failed(desktop, kSettingsFile, written.error());
}

// Doesn't lock settings_writer, because the caller holds it and a std::mutex must not be locked
// twice by one thread.
loam_core::Result<void> write_unsaved_settings_at_end(Inner& inner) {
  if (!inner.support_dir || !inner.settings_unsaved) return {};
  auto written = write_over_file(inner, inner.settings(), [](Settings&) {});
  if (!written) return loam_core::fail(save_failed_text(kSettingsFile, written.error()));
  return {};
}

SettingsRead read_unread_settings(Desktop& desktop, Inner& inner) {
  if (inner.settings_read()) return SettingsRead::before;
  if (!inner.support_dir) return SettingsRead::not_yet;
  std::lock_guard writer(inner.settings_writer);
  // The first test ran without the writer lock, so it is repeated now that no change can be under
  // way.
  if (inner.settings_read()) return SettingsRead::before;  // a change wrote the file meanwhile
  auto loaded = loam_core::settings::load_settings_file(*inner.support_dir);
  if (loaded.unread) return SettingsRead::not_yet;
  const Settings held = inner.settings();
  // Must run before settings_in_file is replaced below, since the old value shows what this
  // process has changed.
  const Settings next = loam_core::settings::changed_over(loaded.settings, inner.settings_in_file, held).normalised();
  // Records the file's own content, not the merged result: nothing was written, so this process's
  // changes must still count as differences at the next write.
  inner.settings_in_file = std::move(loaded.settings);
  store_and_tell(desktop, inner, next, true);
  return SettingsRead::now;
}

void save_settings(Desktop& desktop, Inner& inner, const Settings& settings) {
  (void)change_settings(desktop, inner, [&](Settings& next) { next = settings; });
}

}  // namespace loam_lib
