#pragma once
// Settling what an interrupted install, roll-back or self-update left behind. Before a script
// moves an installed bundle aside, a note beside the aside copy names the bundle's place; the new
// copy is written whole into a hidden sibling of the place and only then renamed into it. After a
// crash, recovery puts the aside copy back unless the step got as far as renaming the new copy in,
// removes the hidden siblings and partial backup copies, and never deletes the last whole copy.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/update/scripts.hpp"
#include "core/util/result.hpp"

namespace loam_core::update {

// The note beside an aside copy: the aside path followed by this; it holds the place's path.
inline constexpr std::string_view kPlaceSuffix = ".place";

// The hidden sibling a new copy of `place` is written to before it is renamed into the place:
// ".{name}.loam-new" in the same folder, so on the same volume.
std::filesystem::path new_copy_path(const std::filesystem::path& place);

// Whether a path holds a whole application bundle: a readable Contents/Info.plist, and the
// executable it names (when it names one) in Contents/MacOS; never one of our hidden siblings.
bool is_whole_bundle(const std::filesystem::path& path);

// Writes, for each Replace step, the note of its place beside its aside path. Each note is
// written whole and flushed to the disk before this returns, so the script may move things.
Result<void> note_places(const std::vector<CommitStep>& steps);

// Writes one note: the aside copy of `place` will wait at `aside`. The note is `note`, or beside
// the aside copy when that is empty.
Result<void> note_place(const std::filesystem::path& aside, const std::filesystem::path& place,
                        const std::filesystem::path& note = {});

// A path in `staging` for an aside copy named `stem` + ".app", numbered on ("stem-2.app", ...)
// past copies kept from earlier runs, so a step never removes another application's copy.
std::filesystem::path free_aside(const std::filesystem::path& staging, const std::string& stem);

// The Replace step for `place`: its aside copy waits at free_aside(folder, stem) when `folder` is
// on the place's volume; otherwise at a hidden sibling of the place (".{name}.loam-old", numbered
// on), so every move of the bundle is a rename, with its note still in `folder` where recovery
// looks.
CommitStep::Replace replace_in_place(const std::filesystem::path& folder, const std::filesystem::path& new_bundle,
                                     const std::filesystem::path& place, const std::string& stem);

// Settles the notes, then removes the staging folder; what could not be settled is kept with
// its note (and the folder): false then.
bool clear_staging(const std::filesystem::path& staging);

// Settles the self-update's swap: the note beside previous.app in the self-update folder. False
// when the aside copy could not be put back.
bool settle_self_update(const std::filesystem::path& staging);

// Everything at start-up, before the first scan: the staging folder settled and cleared, the
// self-update's swap settled and its folder removed, partial backup copies removed. The caller
// holds the installer lock.
void recover(const std::filesystem::path& staging, const std::filesystem::path& backups);

// `recover` under the installer lock when nobody holds it; false, doing nothing, while another
// process (or a script one left running) holds it.
bool recover_if_free(const std::filesystem::path& staging, const std::filesystem::path& backups);

// `recover` under the installer lock, waiting for it.
void recover_when_free(const std::filesystem::path& staging, const std::filesystem::path& backups);

// The bundle ids of the applications whose aside copies still wait with their notes (in staging
// or the self-update folder): recovery could not put them back, so their backups must stay.
std::set<std::string> held_bundle_ids(const std::filesystem::path& staging);

}  // namespace loam_core::update
