#pragma once
// The notes recovery reads, what each means as the disk stands now (read once into a
// NoteReading, which recovery settles from), and the names of a place's hidden siblings. A note is
// written by the user's own Loam into a folder the user's processes can write, so nothing in it is
// trusted for what runs with the administrator's rights until admin_may_settle has checked it, and
// root acts only on the folders whose identity Loam read (admin_settle).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/update/scripts.hpp"
#include "core/util/result.hpp"

namespace loam_core::update {

// A note's name ends in this. A note holds the place's path, a NUL, the aside copy's path, a NUL
// and the bundle id; an older Loam's note beside its aside copy (the aside path followed by this)
// holds the place alone, or the place, a NUL and the aside path.
inline constexpr std::string_view kPlaceSuffix = ".place";

// The hidden siblings of a place ".../{name}": ".{name}.loam-old[-N]" holds the installed copy
// set aside, ".{name}.loam-new" a whole new copy waiting to be renamed in, ".{name}.loam-tmp" a
// copy still being made (never whole; recovery removes it).
std::filesystem::path new_copy_path(const std::filesystem::path& place);
std::filesystem::path temp_copy_path(const std::filesystem::path& place);
std::filesystem::path old_copy_path(const std::filesystem::path& place, int n);
enum class Sibling { old_copy, new_copy, temp_copy };
struct SiblingOf {
  Sibling kind;
  std::filesystem::path place;
};
std::optional<SiblingOf> sibling_of(const std::filesystem::path& path);

// What a note says: the place, where its installed copy waits, and the application's bundle id
// (for its backups while the copy cannot be read). No place when the note cannot be read.
struct Note {
  std::optional<std::filesystem::path> place;
  std::filesystem::path aside;
  std::string bundle_id;
};
Note read_note(const std::filesystem::path& note);

// The notes in `folder`, by name.
std::vector<std::filesystem::path> notes_in(const std::filesystem::path& folder);

// Writes one note: the aside copy of `place` will wait at `aside`. The note is `note`, or beside
// the aside copy when that is empty (as an older Loam wrote it). It is written under a temporary
// name, flushed, renamed and its folder flushed (and the folder holding that, when the notes
// folder is new) before this returns. A note that already says this is left as it is.
Result<void> note_place(const std::filesystem::path& aside, const std::filesystem::path& place,
                        const std::filesystem::path& note = {}, const FlushPath& flush = flush_to_disk);

// Whether a path holds a whole application bundle: a readable Contents/Info.plist, and the
// executable it names (when it names one) in Contents/MacOS; is_whole_bundle never for one of our
// hidden siblings.
bool is_whole_copy(const std::filesystem::path& path);
bool is_whole_bundle(const std::filesystem::path& path);

// A note read once, with what it means now: what it says, whether its place's folder can be
// reached (its volume mounted), and what goes into the place: its aside copy while the step never
// finished (unless that is cut short and the new copy or the place whole), else a whole new copy
// while the place holds no whole bundle, since it is then the last whole copy; none when the place
// stays.
struct NoteReading {
  std::filesystem::path note;
  Note says;
  bool reachable = true;
  std::optional<std::filesystem::path> source;
};
NoteReading read_noted(const std::filesystem::path& note);

// Whether the administrator's rights may settle `note`, putting `source` (when any) into its
// place and removing the place's hidden siblings: the place an application bundle, never a link,
// in one of `place_folders`; the aside copy that place's own ".loam-old" sibling; `source` that
// aside copy or the place's new copy, a real folder (not a link) holding the note's bundle id.
bool admin_may_settle(const Note& note, const std::optional<std::filesystem::path>& source,
                      const std::vector<std::filesystem::path>& place_folders);

// What the administrator's rights settle for a note they may settle: its source with the
// identity Loam reads now, and, to be removed, what stands in the place and the hidden siblings
// that Loam reads as this application's copy or what a cut left of one.
std::optional<AdminSettle> admin_settle(const NoteReading& reading,
                                        const std::vector<std::filesystem::path>& place_folders);

}  // namespace loam_core::update
