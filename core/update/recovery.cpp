#include "core/update/recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/app.hpp"
#include "core/backups.hpp"
#include "core/macos.hpp"
#include "core/selfupdate.hpp"
#include "core/update/file_program.hpp"
#include "core/update/installer_lock.hpp"
#include "core/update/job.hpp"
#include "core/update/recovery_notes.hpp"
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

// Removes a tree; the error when something of it stays.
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
      if (auto ec = remove_tree(place)) return ec;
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

// How many entries a folder holds, all the way down, never following a symbolic link; 0 when it
// is missing.
std::size_t entries_under(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

// Whether the aside copy must go back. The script renames the place aside and then its hidden
// new copy in: while that copy is still there, the second rename never happened, so the place
// holds no new version. It may hold what a move to another volume left of the old one, cut
// while copying (the place whole, the aside short) or while deleting (the aside whole, the place
// short): the fuller copy stays. Only when the order cannot tell does a whole bundle in the
// place count as the finished step.
bool must_put_back(const fs::path& aside, const fs::path& place) {
  if (present(new_copy_path(place))) return entries_under(aside) > entries_under(place);
  return !is_whole_bundle(place);
}

// Whether the place's folder cannot be reached (its volume not mounted), so nothing about the
// place can be told yet.
bool place_unreachable(const fs::path& place) {
  const fs::path folder = named(place).parent_path();
  std::error_code ec;
  return !folder.empty() && !fs::is_directory(folder, ec);
}

// A readable Contents/Info.plist, and the executable it names (when it names one).
bool whole(const fs::path& path) {
  const auto app = app::InstalledApp::read(path);
  if (!app) return false;
  if (!app->executable) return true;
  std::error_code ec;
  return fs::is_regular_file(path / "Contents/MacOS" / *app->executable, ec);
}

// What goes into the place: the aside copy while the step never finished (unless it is cut
// short and the new copy whole), else a whole new copy while the place holds no whole bundle,
// since it is then the last whole copy; none when the place stays as it is.
std::optional<fs::path> to_put_in(const fs::path& aside, const fs::path& place) {
  const fs::path copy = new_copy_path(place);
  if (present(aside) && must_put_back(aside, place) && (whole(aside) || !whole(copy))) return aside;
  if (!is_whole_bundle(place) && whole(copy)) return copy;
  return std::nullopt;
}

enum class Settled { done, kept, needs_admin };

// Settles one note: the aside copy goes back unless a whole bundle stands in the place (then it
// is dropped); the place's hidden new copy is removed; then the note.
Settled settle(const fs::path& note) {
  const Note noted = read_note(note);
  if (!noted.place) {
    if (present(noted.aside)) return Settled::kept;
    (void)remove_tree(note);
    return Settled::done;
  }
  const fs::path& place = *noted.place;
  if (place_unreachable(place)) return Settled::kept;
  if (const auto source = to_put_in(noted.aside, place)) {
    if (const auto ec = put_back(*source, place)) return wants_rights(ec) ? Settled::needs_admin : Settled::kept;
  }
  // The last whole copy is never removed: while the place holds no whole bundle, a whole one beside it stays.
  if (!is_whole_bundle(place) && (whole(noted.aside) || whole(new_copy_path(place)))) return Settled::kept;
  // A whole bundle stands in the place now: the step finished or a whole copy went in. A copy
  // still being made is never needed; one the user cannot remove (the administrator's) waits with
  // its note for the administrator's rights.
  for (const auto& left : {noted.aside, new_copy_path(place)}) {
    if (const auto ec = remove_tree(left)) return wants_rights(ec) ? Settled::needs_admin : Settled::kept;
  }
  if (const auto ec = remove_copy(temp_copy_path(place)); ec && wants_rights(ec)) return Settled::needs_admin;
  (void)remove_tree(note);
  return Settled::done;
}

// Settles every note in `folder`. Gives the aside copies and notes that could not be settled
// (kept as they are).
std::vector<fs::path> settle_notes_in(const fs::path& folder) {
  std::vector<fs::path> kept;
  for (const auto& note : notes_in(folder)) {
    if (settle(note) != Settled::done) kept.insert(kept.end(), {read_note(note).aside, note});
  }
  return kept;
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
      if (!is_whole_bundle(place) && whole(copy) && put_back(copy, place)) continue;
      // The broken place, when one was exchanged out, stands where the copy was.
      if (is_whole_bundle(place)) (void)remove_tree(copy);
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

bool is_whole_bundle(const fs::path& path) { return !sibling_of(path) && whole(path); }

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
  fs::path note = free_aside(notes_dir(folder), stem);
  note += kPlaceSuffix;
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
  std::vector<fs::path> notes;
  std::set<fs::path> places;
  for (const auto& folder : note_folders(staging)) {
    for (const auto& path : notes_in(folder)) {
      if (settle(path) != Settled::needs_admin) continue;
      // Nothing of a note is taken on trust: any process of the user's could have written it.
      // A later note for a place already settled here waits for the next run.
      const Note note = read_note(path);
      const auto source = note.place ? to_put_in(note.aside, *note.place) : std::nullopt;
      if (!admin_may_settle(note, source, folders) || !places.insert(*note.place).second) continue;
      script += admin_settle_lines(*note.place, note.aside, source);
      notes.push_back(path);
    }
  }
  if (notes.empty()) return;
  (void)macos::run_script_as_admin(
      "#!/bin/sh\n# Written by Loam to put back what it set aside.\n" + file_program_definition() + script, prompt);
  for (const auto& note : notes) (void)settle(note);
}

std::set<std::string> held_bundle_ids(const fs::path& staging) {
  std::set<std::string> held;
  for (const auto& folder : note_folders(staging)) {
    for (const auto& note : notes_in(folder)) {
      const Note noted = read_note(note);
      // A note whose step never moved anything holds nothing back: its place is whole.
      if (!present(noted.aside) && noted.place && !place_unreachable(*noted.place) && is_whole_bundle(*noted.place)) {
        continue;
      }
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
