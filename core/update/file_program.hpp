#pragma once
// The one program the administrator's script runs for each step it takes with root's rights:
// perl, a program of the system in a folder the user cannot write, with a fixed program text that
// travels in the command. One run does a whole step. It holds the folders it works in (its working
// folder, or an open handle), never looks one up by name again, and reads what it trusts (the
// installed copy's developer and bits) from what it holds at that moment:
//
//   replace DITTO CODESIGN PLACE PLACE_ID ASIDE STAGED STAGED_ID IDENTITY
//       replaces the installed bundle PLACE, the very folder Loam read when it backed it up, with
//       a copy of the staged bundle STAGED, made in a folder only root can enter beside the place;
//       exits 0 when the copy is in, 1 when the copy failed with the installed bundle in its
//       place, 2 when the installed bundle is not the one Loam read or could not be moved aside to
//       ASIDE, 3 when it could not be put back
//   settle PLACE SOURCE SOURCE_ID OTHER BROKEN_ID [SIBLING SIBLING_ID]...
//       puts SOURCE, a hidden sibling of PLACE, into PLACE (none when SOURCE is "-"), what a cut
//       left there first renamed to OTHER and removed; removes root's own temporary folder for
//       PLACE and each SIBLING of PLACE that is still the folder Loam read there
//
// Root's one rule beside a place (may_put_back, may_remove): it puts a copy of an application
// back into the place when that is empty or holds only what a cut left, freely, since that
// removes nothing of worth; it removes a folder beside the place only where its own record shows
// its step finished: the place holds the very copy root put in, and the folder is the copy root
// moved out of the place for it. Anything else stays where it stands.
//
// The record lives in root's temporary folder beside the place, on the place's volume:
// ".{name}.loam-tmp/moved", a folder only root can enter that stays while a folder the record
// names stands beside the place, and stays that folder until root comes back (root closes a folder
// to all but its owner before it removes from it; one that another could empty and remove might
// give its inode to a folder made later). A line "{the place's name in hex} {INODE of the place's
// folder}", then, for each copy root moves aside and replaces, "{INODE put in} {INODE moved
// aside}", on the disk before the place changes and dropped again when a rename of the step fails.
// Folders are named by inode alone: a volume mounted again keeps its inodes, not its device number.
//
// Each set-id file of a folder root removes that the folder's owner alone could have put there
// loses its bits as root first finds it, before any name of that folder goes; no removal enters
// another volume.
//
// Every *_ID is "DEVICE:INODE" as Loam read it in this run ("DEVICE:INODE:OWNER" for STAGED_ID), "-" for none;
// the program acts only on the folder of that identity. IDENTITY is "cdhash:HEX plist:HEX", the
// code directory hash of the bundle Loam verified and the SHA-256 digest of the Contents/Info.plist
// it checked, or "plist:HEX" alone for a bundle signed by nobody.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace loam_core::update {

// How the replace step ends, as its exit status.
inline constexpr int kReplaced = 0;
inline constexpr int kReplaceCopyFailed = 1;
inline constexpr int kReplaceNotAside = 2;

// The line that sets the program's text in a script, once, before any file_program command.
std::string file_program_definition();

// The shell command that runs `verb` with `arguments`.
std::string file_program(std::string_view verb, std::initializer_list<std::filesystem::path> arguments);

}  // namespace loam_core::update
