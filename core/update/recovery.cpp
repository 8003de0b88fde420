#include "core/update/recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/backups.hpp"
#include "core/macos.hpp"
#include "core/selfupdate.hpp"
#include "core/update/copy_removal.hpp"
#include "core/update/file_program.hpp"
#include "core/update/installer_lock.hpp"
#include "core/update/job.hpp"
#include "core/update/recovery_notes.hpp"
#include "core/util/bounded_file.hpp"
#include "core/util/durable.hpp"
#include "core/util/json_file.hpp"
#include "core/util/paths.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Whether a failure is one the administrator's rights would not meet.
bool wants_rights(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// Removes a note or what Loam keeps in its caches (never a copy of an application: remove_copy);
// the error when something of it stays.
std::error_code remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec;
}

// The path an installed bundle is named by (a trailing separator dropped).
fs::path named(const fs::path& place) { return place.has_filename() ? place : place.parent_path(); }

// Whether the user lacks the rights to change the entries of `folder`.
bool folder_closed(const fs::path& folder) {
  return ::access(folder.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EPERM);
}

// Puts the aside copy into the place in one step where the volume can exchange (the broken
// place then stands at the aside path, for the caller to remove), otherwise removes the broken
// place and renames. The folder's new entry is flushed before the note may go.
std::error_code put_back(const fs::path& aside, const fs::path& place) {
  const fs::path folder = named(place).parent_path();
  bool exchanged = false;
  if (present(place)) {
    const auto exchange = util::exchange_paths(aside, place);
    if (!exchange && !util::exchange_unsupported(exchange)) {
      return folder_closed(folder) ? std::make_error_code(std::errc::permission_denied)
                                   : std::make_error_code(std::errc::io_error);
    }
    exchanged = exchange.has_value();
    if (!exchanged) {
      if (auto ec = remove_copy(place)) return ec;
    }
  }
  if (!exchanged) {
    std::error_code ec;
    fs::rename(aside, place, ec);
    if (ec) return ec;
  }
  if (!folder.empty() && !util::sync_folder(folder)) return std::make_error_code(std::errc::io_error);
  return {};
}

enum class Settled { done, kept, needs_admin };

// Where Loam records what a note and its place were when the administrator's rights could not
// settle them.
fs::path tried_path(const fs::path& note) {
  fs::path tried = note;
  tried += ".tried";
  return tried;
}

// What a note and its place are now: a line for the note, its place's folder, the place and each
// hidden sibling, each as it stands (or "-"). The folder counts by what it is alone: its size and
// times change with every application beside the place.
std::string fingerprint(const NoteReading& reading) {
  std::vector<std::pair<fs::path, bool>> paths{{reading.note, true}};
  if (const auto& place = reading.says.place) {
    paths.insert(paths.end(), {{named(*place).parent_path(), false},
                               {*place, true},
                               {reading.says.aside, true},
                               {new_copy_path(*place), true},
                               {temp_copy_path(*place), true}});
  }
  std::string out;
  for (const auto& [path, with_times] : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      out += "-\n";
      continue;
    }
    std::vector<std::uint64_t> fields{st.st_dev, st.st_ino, st.st_mode, st.st_uid};
    if (with_times) {
      fields.insert(fields.end(), {std::uint64_t(st.st_size), std::uint64_t(st.st_ctim.tv_sec),
                                   std::uint64_t(st.st_ctim.tv_nsec), std::uint64_t(st.st_mtim.tv_sec),
                                   std::uint64_t(st.st_mtim.tv_nsec)});
    }
    for (const auto field : fields) out += std::to_string(field) + " ";
    out += "\n";
  }
  return out;
}

// In Loam's record of a try, the line after the fingerprint that gives a failed step's message.
constexpr std::string_view kStepFailed = "failed: ";

// Whether the administrator's rights already failed at the note as it and its place are now: the
// message its step failed with, empty where root tried to settle it (or an older Loam recorded
// no message).
std::optional<std::string> tried_before(const NoteReading& reading) {
  const auto tried = util::read_bounded(tried_path(reading.note), 8192);
  const std::string now = fingerprint(reading);
  if (!tried || !tried->starts_with(now)) return std::nullopt;
  std::string_view rest = std::string_view(*tried).substr(now.size());
  if (rest.empty()) return std::string();
  if (!rest.starts_with(kStepFailed) || !rest.ends_with('\n')) return std::nullopt;
  rest = rest.substr(kStepFailed.size(), rest.size() - kStepFailed.size() - 1);
  if (rest.empty() || rest.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

// The note of a step's place: where it says, or beside its aside copy (as an older Loam wrote it).
fs::path note_of(const CommitStep::Replace& step) {
  if (!step.note.empty()) return step.note;
  return fs::path(step.aside) += kPlaceSuffix;
}

// The note is settled: it goes, with what Loam recorded of it.
void forget(const fs::path& note) {
  (void)remove_tree(tried_path(note));
  (void)remove_tree(note);
}

// Settles one note as read: the aside copy goes back unless a whole bundle stands in the place
// (then it is dropped); the place's hidden new copy is removed; then the note.
Settled settle(const NoteReading& reading) {
  const Note& note = reading.says;
  if (!note.place) {
    if (present(note.aside)) return Settled::kept;
    forget(reading.note);
    return Settled::done;
  }
  const fs::path& place = *note.place;
  if (!reading.reachable) return Settled::kept;
  if (reading.source) {
    if (const auto ec = put_back(*reading.source, place)) return wants_rights(ec) ? Settled::needs_admin : Settled::kept;
  }
  // The last whole copy is never removed: while the place holds no whole bundle, a whole one beside it stays.
  if (!is_whole_bundle(place) && (is_whole_copy(note.aside) || is_whole_copy(new_copy_path(place)))) {
    return Settled::kept;
  }
  // A whole bundle stands in the place now: the step finished or a whole copy went in. A copy
  // still being made is never needed; one the user cannot remove (the administrator's) waits with
  // its note for the administrator's rights.
  for (const auto& left : {note.aside, new_copy_path(place)}) {
    if (const auto ec = remove_copy(left)) return wants_rights(ec) ? Settled::needs_admin : Settled::kept;
  }
  if (const auto ec = remove_copy(temp_copy_path(place)); ec && wants_rights(ec)) return Settled::needs_admin;
  forget(reading.note);
  return Settled::done;
}

// Settles every note in `folder`. Gives the aside copies and notes that could not be settled
// (kept as they are), with what Loam recorded of them.
std::vector<fs::path> settle_notes_in(const fs::path& folder) {
  std::vector<fs::path> kept;
  for (const auto& note : notes_in(folder)) {
    const NoteReading reading = read_noted(note);
    if (settle(reading) != Settled::done) kept.insert(kept.end(), {reading.says.aside, note, tried_path(note)});
  }
  return kept;
}

// Removes what a cut left of notes being written, and Loam's records of notes gone.
void remove_note_leftovers(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string& name = it->path().native();
    const bool temporary = name.ends_with(std::string(kPlaceSuffix) + ".tmp");
    const bool orphan = name.ends_with(std::string(kPlaceSuffix) + ".tried") &&
                        !present(name.substr(0, name.size() - std::string_view(".tried").size()));
    if (temporary || orphan) (void)remove_tree(it->path());
  }
}

// The self-update's swap keeps its note beside previous.app in the job folder.
std::vector<fs::path> self_update_folders(const fs::path& staging) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(selfupdate::self_update_dir(staging), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) folders.push_back(it->path());
  }
  return folders;
}

// Every folder that may hold notes of this installer: its notes folder, then where an older Loam
// left them.
std::vector<fs::path> note_folders(const fs::path& staging) {
  std::vector<fs::path> folders{notes_dir(staging)};
  if (folders.front() != staging) folders.push_back(staging);
  std::ranges::move(self_update_folders(staging), std::back_inserter(folders));
  return folders;
}

// The folders an application may stand in: each folder given, and the folders one and two
// levels down (as the scan looks), never inside a bundle or a hidden folder.
std::vector<fs::path> place_folders(const std::vector<fs::path>& roots) {
  std::vector<fs::path> folders = roots;
  for (std::size_t i = 0, level_end = folders.size(), level = 0; i < folders.size() && level < 2; ++i) {
    std::error_code ec;
    for (fs::directory_iterator it(folders[i], ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code kind;
      if (name.starts_with('.') || it->path().extension() == ".app" || !it->is_directory(kind) || it->is_symlink(kind)) {
        continue;
      }
      folders.push_back(it->path());
    }
    if (i + 1 == level_end) {
      level_end = folders.size();
      ++level;
    }
  }
  return folders;
}

// Gives a note to every aside copy left beside a place with none (its note lost with an older
// Loam's caches), so it is settled by the same rules as every other.
void adopt_orphans(const fs::path& staging, const std::vector<fs::path>& app_folders) {
  std::set<fs::path> noted;
  for (const auto& folder : note_folders(staging)) {
    for (const auto& note : notes_in(folder)) noted.insert(read_note(note).aside);
  }
  for (const auto& folder : place_folders(app_folders)) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const auto sibling = sibling_of(it->path());
      if (!sibling || sibling->kind != Sibling::old_copy || noted.contains(it->path())) continue;
      (void)note_place(it->path(), sibling->place, free_aside(notes_dir(staging), "found") += kPlaceSuffix);
    }
  }
}

// A copy still being made is removed. A hidden new copy left beside a place with no note naming
// it: removed once a whole bundle stands in the place; moved in when the place is empty and it is
// whole, since it is then the only copy.
void settle_lone_copies(const fs::path& staging, const std::vector<fs::path>& app_folders) {
  std::set<fs::path> noted;
  for (const auto& folder : note_folders(staging)) {
    for (const auto& note : notes_in(folder)) {
      if (const auto place = read_note(note).place) noted.insert(*place);
    }
  }
  for (const auto& folder : place_folders(app_folders)) {
    std::error_code ec;
    std::vector<SiblingOf> copies;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const auto sibling = sibling_of(it->path());
      if (sibling && sibling->kind == Sibling::temp_copy) (void)remove_copy(it->path());
      if (sibling && sibling->kind == Sibling::new_copy && !noted.contains(sibling->place)) copies.push_back(*sibling);
    }
    for (const auto& [kind, place] : copies) {
      const fs::path copy = new_copy_path(place);
      if (!is_whole_bundle(place) && is_whole_copy(copy) && put_back(copy, place)) continue;
      // The broken place, when one was exchanged out, stands where the copy was.
      if (is_whole_bundle(place)) (void)remove_copy(copy);
    }
  }
}

}  // namespace

fs::path notes_dir(const fs::path& folder) {
  for (fs::path at = folder; at.has_relative_path(); at = at.parent_path()) {
    const fs::path home = at.parent_path().parent_path().parent_path();
    if (at.has_parent_path() && Dirs::for_home(home).staging.parent_path() == at) return Dirs::for_home(home).recovery;
  }
  return folder;
}

Result<void> note_places(const std::vector<CommitStep>& steps, const FlushPath& flush) {
  for (const auto& step : steps) {
    const auto* replace = std::get_if<CommitStep::Replace>(&step.kind);
    if (replace == nullptr) continue;
    if (auto noted = note_place(replace->aside, replace->current, replace->note, flush); !noted) return noted;
  }
  return {};
}

fs::path free_aside(const fs::path& folder, const std::string& stem) {
  for (int n = 1;; ++n) {
    fs::path aside = folder / (n == 1 ? stem + ".app" : stem + "-" + std::to_string(n) + ".app");
    auto note = aside;
    note += kPlaceSuffix;
    if (!present(aside) && !present(note)) return aside;
  }
}

CommitStep::Replace replace_in_place(const fs::path& folder, const fs::path& new_bundle, const fs::path& place,
                                     const std::string& stem, bool admin) {
  fs::path aside;
  for (int n = 1; n == 1 || present(aside); ++n) aside = old_copy_path(place, n);
  // One note a place: one kept from an earlier run for this place and aside copy goes on serving.
  const auto notes = notes_in(notes_dir(folder));
  const auto kept = std::ranges::find_if(notes, [&](const fs::path& path) {
    const Note noted = read_note(path);
    return noted.place == place && noted.aside == aside;
  });
  fs::path note = free_aside(notes_dir(folder), stem);
  note += kPlaceSuffix;
  if (kept != notes.end()) note = *kept;
  return {.new_bundle = new_bundle, .current = place, .aside = aside, .note = note, .admin = admin};
}

bool clear_staging(const fs::path& staging) {
  auto kept = settle_notes_in(staging);
  if (const auto notes = notes_dir(staging); notes != staging) (void)settle_notes_in(notes);
  std::error_code ec;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::ranges::find(kept, it->path()) == kept.end()) (void)remove_tree(it->path());
  }
  if (!kept.empty()) return false;
  ::rmdir(staging.c_str());
  return true;
}

bool settle_self_update(const fs::path& staging) {
  bool settled = true;
  for (const auto& folder : self_update_folders(staging)) settled = settle_notes_in(folder).empty() && settled;
  return settled;
}

void recover(const fs::path& staging, const fs::path& backups, const std::vector<fs::path>& app_folders) {
  remove_note_leftovers(notes_dir(staging));
  adopt_orphans(staging, app_folders);
  (void)clear_staging(staging);
  // Once its swap is settled, Loam's own update has nothing left to keep.
  if (settle_self_update(staging)) (void)remove_tree(selfupdate::self_update_dir(staging));
  settle_lone_copies(staging, app_folders);
  backups::remove_partial_copies(backups);
}

bool recover_if_free(const fs::path& staging, const fs::path& backups, const std::vector<fs::path>& app_folders) {
  const auto lock = InstallerLock::try_take(staging);
  if (!lock) return false;
  recover(staging, backups, app_folders);
  return true;
}

bool recover_when_free(const fs::path& staging, const fs::path& backups, const std::vector<fs::path>& app_folders) {
  const auto lock = InstallerLock::take(staging);
  if (!lock) return false;
  recover(staging, backups, app_folders);
  return true;
}

void settle_as_admin(const fs::path& staging, std::string_view prompt, const std::vector<fs::path>& app_folders) {
  const auto folders = place_folders(app_folders);
  std::string script;
  // Each note root's lines are written for, with what it and its place were as Loam read them.
  std::vector<std::pair<fs::path, std::string>> notes;
  std::set<fs::path> places;
  for (const auto& folder : note_folders(staging)) {
    for (const auto& path : notes_in(folder)) {
      if (settle(read_noted(path)) != Settled::needs_admin) continue;
      // Nothing of a note is taken on trust: any process of the user's could have written it. One
      // the administrator's rights could not settle waits until it or its place changes; a later
      // note for a place already settled here waits for the next run.
      const NoteReading reading = read_noted(path);
      if (tried_before(reading)) continue;
      const auto lines = admin_settle(reading, folders);
      if (!lines || !places.insert(lines->place).second) continue;
      script += admin_settle_lines(*lines);
      notes.emplace_back(path, fingerprint(reading));
    }
  }
  if (notes.empty()) return;
  // The script succeeds once it ran to its end, whatever each step did.
  const bool ran = macos::run_script_as_admin("#!/bin/sh\n# Written by Loam to put back what it set aside.\n" +
                                                  file_program_definition() + script + "exit 0\n",
                                              prompt)
                       .has_value();
  for (const auto& [note, read] : notes) {
    if (settle(read_noted(note)) == Settled::done || !ran) continue;
    // Root tried only what Loam named to it: where the note or its place changed meanwhile (a
    // volume mounted again under another number names none of its folders as Loam read them), it
    // is asked for again.
    const std::string now = fingerprint(read_noted(note));
    if (now == read) (void)write_private_file(tried_path(note), now, 0600);
  }
}

void admin_step_failed(const CommitStep::Replace& step, std::string_view message) {
  const fs::path note = note_of(step);
  if (settle(read_noted(note)) == Settled::needs_admin && present(temp_copy_path(step.current))) {
    (void)write_private_file(tried_path(note),
                             fingerprint(read_noted(note)) + std::string(kStepFailed) + std::string(message) + "\n", 0600);
  }
}

std::optional<std::string> failed_before(const CommitStep::Replace& step) {
  auto message = tried_before(read_noted(note_of(step)));
  if (!message || message->empty()) return std::nullopt;
  return message;
}

std::set<std::string> held_bundle_ids(const fs::path& staging) {
  std::set<std::string> held;
  for (const auto& folder : note_folders(staging)) {
    for (const auto& note : notes_in(folder)) {
      const NoteReading reading = read_noted(note);
      const Note& noted = reading.says;
      // A note whose step never moved anything holds nothing back: its place is whole.
      if (!present(noted.aside) && noted.place && reading.reachable && is_whole_bundle(*noted.place)) continue;
      if (!noted.bundle_id.empty()) {
        held.insert(noted.bundle_id);
        continue;
      }
      auto app = app::InstalledApp::read(noted.aside);
      if (!app && noted.place) app = app::InstalledApp::read(*noted.place);
      if (app) held.insert(app->bundle_id);
    }
  }
  return held;
}

}  // namespace loam_core::update
