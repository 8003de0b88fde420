#pragma once
// The one program the administrator's script runs for each step it takes with root's rights:
// perl, a program of the system in a folder the user cannot write, with a fixed program text that
// travels in the command. One run does a whole step. It holds the folders it works in (its working
// folder, or an open handle), never looks one up by name again, and reads what it trusts (the
// installed copy's developer and bits) from what it holds at that moment:
//
//   replace DITTO CODESIGN PLACE ASIDE STAGED STAGED_ID IDENTITY
//       replaces the installed bundle PLACE with a copy of the staged bundle STAGED, made in a
//       folder only root can enter beside the place; exits 0 when the copy is in, 1 when the copy
//       failed with the installed bundle in its place, 2 when the installed bundle could not be
//       moved aside to ASIDE, 3 when it could not be put back
//   settle PLACE SOURCE SOURCE_ID OTHER BROKEN_ID [SIBLING SIBLING_ID]...
//       puts SOURCE, a hidden sibling of PLACE, into PLACE (none when SOURCE is "-"), what stood
//       there first renamed to OTHER and removed; removes root's own temporary folder for PLACE
//       and each SIBLING of PLACE that is still the folder Loam read there. What it moves or
//       removes beside the place must be a folder root's own record says it moved, and read, as
//       root reads it, as a copy of the application the copy in the place names
//
// Root's record lives in its temporary folder beside the place, ".{name}.loam-tmp/moved", a folder
// only root can enter that stays while a folder the record names stands beside the place: a line
// "{the place's name in hex} {DEVICE:INODE of the place's folder}", then "DEVICE:INODE" of each
// folder root moved out of the place, each line on the disk before that folder moves. Each set-id
// file of a folder root removes that the folder's owner alone could have put there loses its bits
// before its name goes.
//
// Every *_ID is "DEVICE:INODE" as Loam read it ("DEVICE:INODE:OWNER" for STAGED_ID), "-" for none;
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
