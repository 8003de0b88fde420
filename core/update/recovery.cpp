#include "core/update/recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "core/app.hpp"
#include "core/backups.hpp"
#include "core/selfupdate.hpp"
#include "core/update/installer_lock.hpp"
#include "core/util/durable.hpp"
#include "core/util/json_file.hpp"
#include "core/util/paths.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNewSuffix = ".loam-new";
constexpr std::string_view kOldSuffix = ".loam-old";

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// What a note says: the place, and where its installed copy waits. A note beside its aside copy
// holds the place alone; one kept apart from it (the aside on another volume than the note)
// holds the place, a NUL and the aside's path.
struct Noted {
  std::optional<fs::path> place;
  fs::path aside;
};

fs::path beside_note(const fs::path& note) {
  return note.native().substr(0, note.native().size() - kPlaceSuffix.size());
}

Noted read_note(const fs::path& note) {
  Noted noted{std::nullopt, beside_note(note)};
  auto text = util::read_whole_file(note);
  if (!text || text->empty()) return noted;
  if (const auto nul = text->find('\0'); nul != std::string::npos) {
    if (nul == 0 || nul + 1 == text->size()) return noted;
    noted.aside = text->substr(nul + 1);
    text->resize(nul);
  }
  noted.place = fs::path(std::move(*text));
  return noted;
}

// The device of `path`, or of its nearest folder that exists; none when nothing can be read.
std::optional<dev_t> device_of(fs::path path) {
  for (;;) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return info.st_dev;
    if (!path.has_relative_path()) return std::nullopt;
    path = path.parent_path();
  }
}

// Puts the aside copy into the place in one step where the volume can exchange (the broken
// place then stands at the aside path, for the caller to remove), otherwise removes the broken
// place and renames. The folder's new entry is flushed before the note may go.
bool put_back(const fs::path& aside, const fs::path& place) {
  bool exchanged = false;
  if (present(place)) {
    const auto exchange = util::exchange_paths(aside, place);
    if (!exchange && !util::exchange_unsupported(exchange)) return false;
    exchanged = exchange.has_value();
    if (!exchanged) remove_tree(place);
  }
  if (!exchanged) {
    std::error_code ec;
    fs::rename(aside, place, ec);
    if (ec) return false;
  }
  return !place.has_parent_path() || util::sync_folder(place.parent_path()).has_value();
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

// Settles one note; false when its aside copy could not be put back and must stay.
bool settle(const fs::path& note) {
  const Noted noted = read_note(note);
  if (!noted.place) return !present(noted.aside);
  const fs::path& place = *noted.place;
  if (present(noted.aside) && must_put_back(noted.aside, place) && !put_back(noted.aside, place)) return false;
  // A whole bundle stands in the place now: the step finished or the old copy is back.
  remove_tree(noted.aside);
  remove_tree(new_copy_path(place));
  std::error_code ignored;
  fs::remove(note, ignored);
  return true;
}

// The notes in `folder`.
std::vector<fs::path> notes_in(const fs::path& folder) {
  std::vector<fs::path> notes;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().native().ends_with(kPlaceSuffix)) notes.push_back(it->path());
  }
  return notes;
}

// Settles every note in `folder`: the aside copy goes back unless a whole bundle stands in the
// place (then it is dropped); the place's hidden new copy is removed. Gives the aside copies and
// notes that could not be settled (kept as they are).
std::vector<fs::path> settle_notes_in(const fs::path& folder) {
  std::vector<fs::path> kept;
  for (const auto& note : notes_in(folder)) {
    if (!settle(note)) kept.insert(kept.end(), {read_note(note).aside, note});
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

}  // namespace

fs::path new_copy_path(const fs::path& place) {
  const fs::path named = place.has_filename() ? place : place.parent_path();
  return named.parent_path() / ("." + named.filename().string() + std::string(kNewSuffix));
}

bool is_whole_bundle(const fs::path& path) {
  if (path.native().ends_with(kNewSuffix)) return false;
  const auto app = app::InstalledApp::read(path);
  if (!app) return false;
  if (!app->executable) return true;
  std::error_code ec;
  return fs::is_regular_file(path / "Contents/MacOS" / *app->executable, ec);
}

Result<void> note_place(const fs::path& aside, const fs::path& place, const fs::path& note) {
  fs::path path = note;
  std::string text = place.native();
  if (path.empty()) {
    path = aside;
    path += kPlaceSuffix;
  } else {
    text += '\0';
    text += aside.native();
  }
  if (auto written = util::write_json_file(path, text); !written) {
    return fail("can't note where " + util::display(place) + " belongs");
  }
  return {};
}

Result<void> note_places(const std::vector<CommitStep>& steps) {
  for (const auto& step : steps) {
    const auto* replace = std::get_if<CommitStep::Replace>(&step.kind);
    if (replace == nullptr) continue;
    if (auto noted = note_place(replace->aside, replace->current, replace->note); !noted) return noted;
  }
  return {};
}

fs::path free_aside(const fs::path& staging, const std::string& stem) {
  for (int n = 1;; ++n) {
    fs::path aside = staging / (n == 1 ? stem + ".app" : stem + "-" + std::to_string(n) + ".app");
    auto note = aside;
    note += kPlaceSuffix;
    if (!present(aside) && !present(note)) return aside;
  }
}

CommitStep::Replace replace_in_place(const fs::path& folder, const fs::path& new_bundle, const fs::path& place,
                                     const std::string& stem) {
  const fs::path in_folder = free_aside(folder, stem);
  const fs::path named = place.has_filename() ? place : place.parent_path();
  const auto here = device_of(folder);
  const auto there = device_of(named.parent_path());
  if (!here || !there || *here == *there) return {.new_bundle = new_bundle, .current = place, .aside = in_folder};
  // Another volume: a move there would be a copy and a delete, so the copy waits beside the place.
  fs::path aside;
  for (int n = 1; n == 1 || present(aside); ++n) {
    aside = named.parent_path() / ("." + named.filename().string() + std::string(kOldSuffix) +
                                   (n == 1 ? "" : "-" + std::to_string(n)));
  }
  fs::path note = in_folder;
  note += kPlaceSuffix;
  return {.new_bundle = new_bundle, .current = place, .aside = aside, .note = note};
}

bool clear_staging(const fs::path& staging) {
  const auto kept = settle_notes_in(staging);
  std::error_code ec;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::ranges::find(kept, it->path()) == kept.end()) remove_tree(it->path());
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

void recover(const fs::path& staging, const fs::path& backups) {
  (void)clear_staging(staging);
  // Once its swap is settled, Loam's own update has nothing left to keep.
  if (settle_self_update(staging)) remove_tree(selfupdate::self_update_dir(staging));
  backups::remove_partial_copies(backups);
}

bool recover_if_free(const fs::path& staging, const fs::path& backups) {
  const auto lock = InstallerLock::try_take(staging);
  if (!lock) return false;
  recover(staging, backups);
  return true;
}

void recover_when_free(const fs::path& staging, const fs::path& backups) {
  const InstallerLock lock(staging);
  recover(staging, backups);
}

std::set<std::string> held_bundle_ids(const fs::path& staging) {
  std::vector<fs::path> folders = self_update_folders(staging);
  folders.push_back(staging);
  std::set<std::string> held;
  for (const auto& folder : folders) {
    for (const auto& note : notes_in(folder)) {
      const Noted noted = read_note(note);
      // A note whose step never moved anything holds nothing back.
      if (!present(noted.aside)) continue;
      auto app = app::InstalledApp::read(noted.aside);
      if (!app && noted.place) app = app::InstalledApp::read(*noted.place);
      if (app) held.insert(app->bundle_id);
    }
  }
  return held;
}

}  // namespace loam_core::update
