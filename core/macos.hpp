#pragma once
// The macOS command-line tools the installer side runs: disk images, free space, running
// applications, code signatures, Gatekeeper, the administrator prompt and quitting an
// application, with the small parsers of their answers. Every call blocks until the tool ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/process.hpp"
#include "core/util/result.hpp"

namespace loam_core::macos {

// Runs `program` (a macOS path) with standard input from the null device and captures both
// output streams. Fails with "{program}: {system error}" when it cannot be started.
Result<util::ProcessOutput> run(const std::string& program, const std::vector<std::string>& args);

// `run`, then requires success: otherwise "{file name}: {trimmed standard error}".
// Gives the standard output as text (invalid UTF-8 replaced), untrimmed.
Result<std::string> run_ok(const std::string& program, const std::vector<std::string>& args);

// Mounts a disk image read-only without showing it, agreeing to any licence, and gives the
// mount point.
Result<std::string> attach_dmg(const std::filesystem::path& image);

// Unmounts a volume; failures are ignored.
void detach_dmg(const std::string& mount_point);

// Free bytes on the volume of the nearest existing folder of `path`, or none.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// Whether any process runs an executable from inside this exact bundle.
bool is_running(const std::filesystem::path& bundle);

// The signing team of a bundle, or none when unsigned, ad-hoc signed or unreadable.
std::optional<std::string> team_id(const std::filesystem::path& bundle);

// The code directory hash of a bundle's signature, in lower case; none when `codesign` says
// nobody signed it; an error when it could not read the bundle's signature at all.
Result<std::optional<std::string>> cd_hash(const std::filesystem::path& bundle);

// A strict, deep check of a bundle's code signature; fails with "signature check failed: {}".
Result<void> verify_signature(const std::filesystem::path& bundle);

// Whether Gatekeeper would let the bundle run.
bool gatekeeper_accepts(const std::filesystem::path& bundle);

// Runs the shell script text with administrator rights after the system's password prompt,
// and gives the script's standard output as `do shell script` returns it (line feeds turned
// into carriage returns). The text itself is handed to the shell, never a file that could be
// rewritten while the prompt is open, with no variable of the caller's environment. A cancelled
// prompt gives an error containing "-128".
Result<std::string> run_script_as_admin(std::string_view script, std::string_view prompt);
// The search path of the administrator's script, its one variable.
inline constexpr std::string_view kAdminPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// How quit_app waits between checks; tests pass one that does not sleep.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds duration);

// Asks the application to quit and waits up to `seconds` for it to end; true when it is no
// longer running.
bool quit_app(const std::filesystem::path& bundle, std::string_view bundle_id, std::uint64_t seconds,
              const Sleeper& sleep = real_sleep);

// The mount point in the property list that `hdiutil attach -plist` prints.
std::optional<std::string> parse_mount_point(std::string_view output);

// Free bytes from the answer of `df -k`.
std::optional<std::uint64_t> parse_df(std::string_view output);

// The team from the "TeamIdentifier=" line of `codesign -dv` (its standard error).
std::optional<std::string> parse_team_id(std::string_view output);

// The hash from the "CDHash=" line of `codesign -dv --verbose=2` (its standard error), in lower
// case; none unless it is hexadecimal.
std::optional<std::string> parse_cd_hash(std::string_view output);

// Whether the whole of what `codesign -dv` said of `bundle` (its standard error) is that the code
// object is not signed at all.
bool parse_not_signed(std::string_view output, const std::filesystem::path& bundle);

// The team in parentheses on the "Developer ID Installer:" line of `pkgutil --check-signature`.
std::optional<std::string> parse_pkg_team_id(std::string_view output);

// Escapes the characters that mean something in an extended regular expression.
std::string regex_escape(std::string_view text);

// The text as one /bin/sh word: in apostrophes, each apostrophe written as '\''.
std::string shell_quote(std::string_view text);

// The text as an AppleScript string literal.
std::string applescript_quote(std::string_view text);

}  // namespace loam_core::macos
