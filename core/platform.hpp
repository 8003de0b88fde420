#pragma once
// Facts about the machine, asked of the system's command-line tools. A tool that fails simply
// gives no answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/check/environment.hpp"

namespace loam_core::platform {

// Runs a system tool (a macOS path) with standard input closed and gives its standard output,
// lossily decoded and trimmed; none when it cannot start, does not exit with 0 or prints nothing.
std::optional<std::string> command_output(const std::string& program,
                                          const std::vector<std::string>& args);

// The local hour as `date +%H` prints it, not reduced to 0-23; none when unreadable.
std::optional<std::uint8_t> local_hour();

// The machine facts of a check: macOS version, App Store storefronts of the user's locale, the
// installed Homebrew casks and the architecture this program runs as.
check::Environment environment();

// The App Store countries to ask for a locale such as "de_DE": its region first, then "us".
std::vector<std::string> storefronts_for(const std::optional<std::string>& locale);

}  // namespace loam_core::platform
