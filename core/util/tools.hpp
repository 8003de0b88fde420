#pragma once
// The table of external programs. Code names every program by its macOS path; the table maps a
// path to the program actually started, which tests point at fake tools.
#include <string>
#include <string_view>
#include <vector>

namespace loam_core::util {

// Paths of the macOS programs the system runs.
namespace tool {
inline constexpr std::string_view hdiutil = "/usr/bin/hdiutil";
inline constexpr std::string_view codesign = "/usr/bin/codesign";
inline constexpr std::string_view spctl = "/usr/sbin/spctl";
inline constexpr std::string_view pkgutil = "/usr/sbin/pkgutil";
inline constexpr std::string_view installer = "/usr/sbin/installer";
inline constexpr std::string_view ditto = "/usr/bin/ditto";
inline constexpr std::string_view cp = "/bin/cp";
inline constexpr std::string_view tar = "/usr/bin/tar";
inline constexpr std::string_view shasum = "/usr/bin/shasum";
inline constexpr std::string_view osascript = "/usr/bin/osascript";
inline constexpr std::string_view pgrep = "/usr/bin/pgrep";
inline constexpr std::string_view df = "/bin/df";
inline constexpr std::string_view sw_vers = "/usr/bin/sw_vers";
inline constexpr std::string_view defaults = "/usr/bin/defaults";
inline constexpr std::string_view date = "/bin/date";
inline constexpr std::string_view sips = "/usr/bin/sips";
inline constexpr std::string_view open = "/usr/bin/open";
inline constexpr std::string_view sh = "/bin/sh";
inline constexpr std::string_view env = "/usr/bin/env";
inline constexpr std::string_view chmod = "/bin/chmod";
inline constexpr std::string_view rm = "/bin/rm";
inline constexpr std::string_view mv = "/bin/mv";
inline constexpr std::string_view sync = "/bin/sync";
inline constexpr std::string_view perl = "/usr/bin/perl";  // flushes the administrator's copies
inline constexpr std::string_view sleep = "/bin/sleep";
inline constexpr std::string_view kill = "/bin/kill";
inline constexpr std::string_view brew_arm = "/opt/homebrew/bin/brew";
inline constexpr std::string_view brew_intel = "/usr/local/bin/brew";
}  // namespace tool

// The program to start for a macOS path: the override when one is set, else the path itself.
std::string tool_path(std::string_view macos_path);

// Points a macOS path at another program (tests). An empty target removes the override.
void set_tool_override(std::string_view macos_path, std::string target);

// Removes every override.
void clear_tool_overrides();

}  // namespace loam_core::util
