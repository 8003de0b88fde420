#pragma once
// Settling what an interrupted install, roll-back or self-update left behind. Before a script
// moves an installed bundle aside, a note in Loam's support folder names the bundle's place and
// where its installed copy waits (a hidden sibling of the place, so every move is a rename within
// one folder); the new copy is written whole into another hidden sibling and only then renamed
// into the place. After a crash, recovery puts the aside copy back unless the step got as far as
// renaming the new copy in, removes the hidden siblings and partial backup copies, and never
// deletes the last whole copy. A note whose place's folder is missing (its volume not mounted)
// waits for it; one that needs the administrator's rights waits for the next run the user starts.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/update/recovery_notes.hpp"
#include "core/update/scripts.hpp"
#include "core/util/result.hpp"

namespace loam_core::update {

// Where the notes of the installer working in `folder` (its staging folder or the self-update
// folder) are written: the Recovery folder in the support folder of the home whose caches hold
// `folder` (Dirs::recovery); `folder` itself for a folder outside a home's caches.
std::filesystem::path notes_dir(const std::filesystem::path& folder);

// Writes, for each Replace step, the note of its place (Replace::note). Each note is written
// whole and flushed to the disk before this returns, so the script may move things.
Result<void> note_places(const std::vector<CommitStep>& steps, const FlushPath& flush = flush_to_disk);

// A path in `folder` named `stem` + ".app", numbered on ("stem-2.app", ...) past paths and notes
// kept from earlier runs, so a step never removes another application's copy or note.
std::filesystem::path free_aside(const std::filesystem::path& folder, const std::string& stem);

// The Replace step for `place`: its aside copy waits at a hidden sibling of the place
// (".{name}.loam-old", numbered on), its note in notes_dir(folder): one kept from an earlier run
// for that place and aside copy where there is one, so a place has one note. With the user's
// rights Loam copies the new bundle beside the place itself; the administrator's script copies it.
CommitStep::Replace replace_in_place(const std::filesystem::path& folder, const std::filesystem::path& new_bundle,
                                     const std::filesystem::path& place, const std::string& stem,
                                     bool admin = false);

// Settles the notes (notes_dir(staging) and those an older Loam left in staging), then removes
// the staging folder; what could not be settled is kept with its note (and the folder): false then.
bool clear_staging(const std::filesystem::path& staging);

// Settles the self-update's swap: the note beside previous.app in the self-update folder. False
// when the aside copy could not be put back.
bool settle_self_update(const std::filesystem::path& staging);

// Everything at start-up, before the first scan: an aside copy left beside a place in
// `app_folders` (and up to two folders down) without a note gets one; the notes are settled and
// the staging folder cleared, the self-update's swap settled and its folder removed, partial
// backup copies removed. The caller holds the installer lock.
void recover(const std::filesystem::path& staging, const std::filesystem::path& backups,
             const std::vector<std::filesystem::path>& app_folders);

// `recover` under the installer lock when nobody holds it; false, doing nothing, while another
// process (or a script one left running) holds it.
bool recover_if_free(const std::filesystem::path& staging, const std::filesystem::path& backups,
                     const std::vector<std::filesystem::path>& app_folders);

// `recover` under the installer lock, waiting for it; false, doing nothing, when the lock cannot be
// held across processes.
bool recover_when_free(const std::filesystem::path& staging, const std::filesystem::path& backups,
                       const std::vector<std::filesystem::path>& app_folders);

// Settles, with the administrator's rights after the password prompt, the notes that recovery
// could not settle with the user's (a place in a folder the user cannot write): one script for
// all. Only notes that admin_may_settle accepts for a place in `app_folders` (and up to two
// folders down) take part, one a place; the others wait, holding their applications' backups. A
// note the administrator's rights could not settle either, as Loam read it for them, is not put
// before the password again until it or its place changes. Only a run the user started may call
// it. Nothing happens when no note needs it. The caller holds the installer lock.
void settle_as_admin(const std::filesystem::path& staging, std::string_view prompt,
                     const std::vector<std::filesystem::path>& app_folders);

// After the administrator's step `step` failed with its installed copy in its place, saying
// `message`: where root's temporary folder for the place still stands (what stops root's step
// before it starts), what its note still needs the administrator's rights for, root has just
// tried, so (as with a note settle_as_admin could not settle) it is not put before the password
// again until it or its place changes. A step that failed for a reason of its own run (the disk
// full, the copy not the bundle Loam verified) is asked for again.
void admin_step_failed(const CommitStep::Replace& step, std::string_view message);

// The message the administrator's step for `step`'s place and aside copy failed with, while its
// note and its place stand as they did then (admin_step_failed): the step would fail the same way.
// None otherwise, and none where Loam recorded no message (a note root tried to settle, or an
// older Loam's record): the step is put before the password.
std::optional<std::string> failed_before(const CommitStep::Replace& step);

// The bundle ids of the applications whose notes still wait (their aside copies there, their
// places' folders missing, or no whole bundle in their places): recovery could not settle them, so
// their backups must stay.
std::set<std::string> held_bundle_ids(const std::filesystem::path& staging);

}  // namespace loam_core::update
