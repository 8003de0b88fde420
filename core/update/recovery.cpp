#include "core/update/recovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "core/app.hpp"
#include "core/backups.hpp"
#include "core/selfupdate.hpp"
#include "core/util/durable.hpp"
#include "core/util/json_file.hpp"
#include "core/util/paths.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNewSuffix = ".loam-new";

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

fs::path aside_of(const fs::path& note) {
  return note.native().substr(0, note.native().size() - kPlaceSuffix.size());
}

// The place a note names; none when the note cannot be read or names nothing.
std::optional<fs::path> noted_place(const fs::path& note) {
  auto text = util::read_whole_file(note);
  if (!text || text->empty()) return std::nullopt;
  return fs::path(std::move(*text));
}

// Puts the aside copy into the place in one step where the volume can exchange (the broken
// place then stands at the aside path, for the caller to remove), otherwise removes the broken
// place and renames.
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
  if (place.has_parent_path()) util::sync_folder(place.parent_path());
  return true;
}

// Settles one note; false when its aside copy could not be put back and must stay.
bool settle(const fs::path& note) {
  const fs::path aside = aside_of(note);
  const auto place = noted_place(note);
  if (!place) return !present(aside);
  if (present(aside) && !is_whole_bundle(*place) && !put_back(aside, *place)) return false;
  // A whole bundle stands in the place now: the step finished or the old copy is back.
  remove_tree(aside);
  remove_tree(new_copy_path(*place));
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
    if (!settle(note)) kept.insert(kept.end(), {aside_of(note), note});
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

Result<void> note_place(const fs::path& aside, const fs::path& place) {
  auto note = aside;
  note += kPlaceSuffix;
  if (auto written = util::write_json_file(note, place.native()); !written) {
    return fail("can't note where " + util::display(place) + " belongs");
  }
  return {};
}

Result<void> note_places(const std::vector<CommitStep>& steps) {
  for (const auto& step : steps) {
    const auto* replace = std::get_if<CommitStep::Replace>(&step.kind);
    if (replace == nullptr) continue;
    if (auto noted = note_place(replace->aside, replace->current); !noted) return noted;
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
  (void)settle_self_update(staging);
  backups::remove_partial_copies(backups);
}

std::set<std::string> held_bundle_ids(const fs::path& staging) {
  std::vector<fs::path> folders = self_update_folders(staging);
  folders.push_back(staging);
  std::set<std::string> held;
  for (const auto& folder : folders) {
    for (const auto& note : notes_in(folder)) {
      // A note whose step never moved anything holds nothing back.
      if (!present(aside_of(note))) continue;
      auto app = app::InstalledApp::read(aside_of(note));
      if (!app) {
        const auto place = noted_place(note);
        if (place) app = app::InstalledApp::read(*place);
      }
      if (app) held.insert(app->bundle_id);
    }
  }
  return held;
}

}  // namespace loam_core::update
