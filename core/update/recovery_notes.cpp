#include "core/update/recovery_notes.hpp"

#include <algorithm>

#include "core/app.hpp"
#include "core/util/json_file.hpp"
#include "core/util/paths.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNewSuffix = ".loam-new";
constexpr std::string_view kTempSuffix = ".loam-tmp";
constexpr std::string_view kOldSuffix = ".loam-old";

// The path an installed bundle is named by (a trailing separator dropped).
fs::path named(const fs::path& place) { return place.has_filename() ? place : place.parent_path(); }

fs::path sibling(const fs::path& place, std::string_view suffix) {
  const fs::path name = named(place);
  return name.parent_path() / ("." + name.filename().string() + std::string(suffix));
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

bool real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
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

std::optional<fs::path> to_put_in(const fs::path& aside, const fs::path& place) {
  const fs::path copy = new_copy_path(place);
  // An aside copy cut short never goes in for a whole one: where the volume cannot exchange, the
  // place goes first.
  const bool fits = is_whole_copy(aside) || (!is_whole_copy(copy) && !is_whole_bundle(place));
  if (present(aside) && must_put_back(aside, place) && fits) return aside;
  if (!is_whole_bundle(place) && is_whole_copy(copy)) return copy;
  return std::nullopt;
}

// Whether a folder holds no file at all, only folders: what a removal cut short may leave.
bool holds_no_file(const fs::path& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code kind;
    if (!it->is_directory(kind) || it->is_symlink(kind)) return false;
  }
  return !ec;
}

}  // namespace

fs::path new_copy_path(const fs::path& place) { return sibling(place, kNewSuffix); }

fs::path temp_copy_path(const fs::path& place) { return sibling(place, kTempSuffix); }

fs::path old_copy_path(const fs::path& place, int n) {
  return sibling(place, std::string(kOldSuffix) + (n == 1 ? "" : "-" + std::to_string(n)));
}

std::optional<SiblingOf> sibling_of(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!name.starts_with('.')) return std::nullopt;
  for (const auto& [suffix, kind] : {std::pair{kNewSuffix, Sibling::new_copy}, std::pair{kTempSuffix, Sibling::temp_copy}}) {
    if (name.ends_with(suffix) && name.size() > 1 + suffix.size()) {
      return SiblingOf{kind, path.parent_path() / name.substr(1, name.size() - 1 - suffix.size())};
    }
  }
  const auto old = name.rfind(kOldSuffix);
  if (old == std::string::npos || old <= 1) return std::nullopt;
  const std::string number = name.substr(old + kOldSuffix.size());
  if (!number.empty() && (number.size() < 2 || number[0] != '-' ||
                          !std::ranges::all_of(number.substr(1), [](char c) { return c >= '0' && c <= '9'; }))) {
    return std::nullopt;
  }
  return SiblingOf{Sibling::old_copy, path.parent_path() / name.substr(1, old - 1)};
}

Note read_note(const fs::path& note) {
  Note noted{std::nullopt, note.native().substr(0, note.native().size() - kPlaceSuffix.size()), {}};
  auto text = util::read_whole_file(note);
  if (!text || text->empty()) return noted;
  const auto nul = text->find('\0');
  if (nul != std::string::npos) {
    if (nul == 0 || nul + 1 == text->size()) return noted;
    std::string rest = text->substr(nul + 1);
    if (const auto second = rest.find('\0'); second != std::string::npos) {
      noted.bundle_id = rest.substr(second + 1);
      rest.resize(second);
    }
    if (rest.empty()) return noted;
    noted.aside = std::move(rest);
    text->resize(nul);
  }
  noted.place = fs::path(std::move(*text));
  return noted;
}

std::vector<fs::path> notes_in(const fs::path& folder) {
  std::vector<fs::path> notes;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().native().ends_with(kPlaceSuffix)) notes.push_back(it->path());
  }
  std::ranges::sort(notes);
  return notes;
}

Result<void> note_place(const fs::path& aside, const fs::path& place, const fs::path& note, const FlushPath& flush) {
  fs::path path = note;
  std::string text = place.native();
  if (path.empty()) {
    path = aside;
    path += kPlaceSuffix;
  } else {
    text += '\0';
    text += aside.native();
    text += '\0';
    // The bundle id holds the application's backups while neither copy can be read.
    std::error_code ec;
    const auto app = app::InstalledApp::read(fs::exists(fs::symlink_status(aside, ec)) ? aside : place);
    if (app) text += app->bundle_id;
  }
  const auto failed = [&] { return fail("can't note where " + util::display(place) + " belongs"); };
  // A note that already says this stays as it is, on the disk since it was written.
  if (const auto kept = util::read_whole_file(path); kept && *kept == text) return {};
  const fs::path folder = path.parent_path();
  std::error_code ec;
  const bool new_folder = !fs::is_directory(folder, ec);
  if (new_folder && !make_private_dir(folder)) return failed();
  // The note reaches the disk whole before its name appears, and its name before the script runs;
  // a folder made for the notes reaches the disk with its first note.
  fs::path temporary = path;
  temporary += ".tmp";
  if (!write_private_file(temporary, text, 0600) || !flush(temporary)) return failed();
  fs::rename(temporary, path, ec);
  if (ec || !flush(folder) || (new_folder && !flush(folder.parent_path()))) return failed();
  return {};
}

bool admin_may_settle(const Note& note, const std::optional<fs::path>& source, const std::vector<fs::path>& place_folders) {
  if (!note.place || note.bundle_id.empty()) return false;
  const fs::path& place = *note.place;
  // The script names the place as displayed: a name that would change on the way is never checked.
  if (util::display(place) != place.native()) return false;
  if (!place.is_absolute() || place != place.lexically_normal() || !place.has_filename() ||
      place.extension() != ".app" || place.filename().string().starts_with('.') || is_link(place)) {
    return false;
  }
  if (std::ranges::find(place_folders, place.parent_path()) == place_folders.end()) return false;
  const auto aside = sibling_of(note.aside);
  if (!aside || aside->kind != Sibling::old_copy || aside->place != place) {
    return false;
  }
  if (!source) return true;
  if (*source != note.aside && *source != new_copy_path(place)) return false;
  const auto app = app::InstalledApp::read(*source);
  return real_folder(*source) && app && app->bundle_id == note.bundle_id;
}

bool is_whole_copy(const fs::path& path) {
  const auto app = app::InstalledApp::read(path);
  if (!app) return false;
  if (!app->executable) return true;
  std::error_code ec;
  return fs::is_regular_file(path / "Contents/MacOS" / *app->executable, ec);
}

bool is_whole_bundle(const fs::path& path) { return !sibling_of(path) && is_whole_copy(path); }

NoteReading read_noted(const fs::path& note) {
  NoteReading reading{.note = note, .says = read_note(note), .reachable = true, .source = std::nullopt};
  if (!reading.says.place) return reading;
  const fs::path& place = *reading.says.place;
  const fs::path folder = named(place).parent_path();
  std::error_code ec;
  reading.reachable = folder.empty() || fs::is_directory(folder, ec);
  if (reading.reachable) reading.source = to_put_in(reading.says.aside, place);
  return reading;
}

std::optional<AdminSettle> admin_settle(const NoteReading& reading, const std::vector<fs::path>& place_folders) {
  const Note& note = reading.says;
  if (!reading.reachable || !admin_may_settle(note, reading.source, place_folders)) return std::nullopt;
  const fs::path& place = *note.place;
  // Root removes only a folder Loam reads as this application's copy, what a copy or a removal
  // cut short leaves of one (an Info.plist that does not read, or folders alone), never a folder
  // of another application or one that is no bundle.
  const auto ours = [&](const fs::path& path) {
    if (!real_folder(path)) return false;
    if (const auto app = app::InstalledApp::read(path)) return app->bundle_id == note.bundle_id;
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path / "Contents/Info.plist", ec)) || holds_no_file(path);
  };
  AdminSettle settle{
      .place = place, .source = reading.source, .source_id = "-", .other = {}, .broken_id = "-", .siblings = {}};
  if (reading.source) {
    settle.source_id = file_id(*reading.source);
    settle.other = *reading.source == note.aside ? new_copy_path(place) : note.aside;
    if (present(place) && ours(place)) settle.broken_id = file_id(place);
  }
  for (const auto& sibling : {note.aside, new_copy_path(place)}) {
    if (sibling != reading.source && present(sibling) && ours(sibling)) settle.siblings.emplace_back(sibling, file_id(sibling));
  }
  return settle;
}

}  // namespace loam_core::update
