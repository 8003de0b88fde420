#pragma once
// The one program the administrator's script runs for every file operation it must check at the
// moment it acts: perl, a program of the system in a folder the user cannot write, with a fixed
// program text that travels in the command. Each call does one thing and exits non-zero when it
// could not, or when a path is not what it must be:
//
//   copy NEW TEMP UID
//                   makes TEMP, a folder only root can enter, beside the place, and copies the
//                   bundle NEW (a real folder, in the user's folders, which may be reached through
//                   a link) into it as TEMP/new.app (ditto, from inside TEMP, without access
//                   lists); NEW must be owned by UID, who staged it, and so every entry copied, so
//                   root reads nothing for the user that the user could not read, and no file of
//                   the copy may have a name outside it
//   check CODESIGN TEMP TEAM
//                   passes when TEMP/new.app's signature holds (a strict, deep check) and names
//                   the developer TEAM, checked from inside TEMP
//   own TEMP OLD SETID
//                   gives TEMP/new.app, entry by entry (links themselves), the owner and group of
//                   the installed bundle OLD, and takes from it every group or other write and
//                   set-id bit the same entry of OLD does not have; every set-id bit unless SETID
//                   is "set-id" (the copy was checked)
//   flush PATH      flushes every file and folder of PATH, then the folder holding it, each folder
//                   read from inside, entered and checked in turn
//   remove RM PATH… removes each PATH with RM from inside the folder holding it, so what it
//                   removes stays in that folder even when a link takes the folder's name
//   move FROM TO    renames a real folder (never a link) to a name where nothing stands, from
//                   inside the folder holding FROM, entered folder by folder from the one holding
//                   both and checked on the way
//
// Every other path must be reached without a symbolic link; TEMP must be a folder of root's alone.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace loam_core::update {

// The name of the copy inside a TEMP folder.
inline constexpr std::string_view kCopyInTemp = "new.app";

// The line that sets the program's text in a script, once, before any file_program command.
std::string file_program_definition();

// The shell command that runs `verb` with `paths`.
std::string file_program(std::string_view verb, std::initializer_list<std::filesystem::path> paths);

}  // namespace loam_core::update
