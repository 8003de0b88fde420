#pragma once
// Checks of a download: before unpacking, the published SHA-256 digest and the developer's
// Ed25519 (Sparkle) signature, neither reading the whole file into memory; after unpacking,
// what was found against the installed copy.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/arch.hpp"
#include "core/update/job.hpp"
#include "core/update/unpack.hpp"
#include "core/util/result.hpp"

namespace loam_core::update {

// The first word of a digest file or of `shasum` output when it is 64 hexadecimal digits, in
// lower case; none otherwise (later words are not looked at).
std::optional<std::string> parse_sha256(std::string_view text);

// True when two hexadecimal digests are the same text, ASCII letters compared without case.
bool same_digest(std::string_view found, std::string_view expected);

// Runs `shasum -a 256` over the file and compares its digest with the expected one.
Result<void> check_sha256(const std::filesystem::path& file, std::string_view expected);

// Verifies the file against the developer's Ed25519 signature. No key: accepted without
// reading anything. Key and signature are standard Base64 with canonical padding. The file is
// mapped, not read into memory.
Result<void> check_sparkle_signature(const std::filesystem::path& file,
                                     const std::optional<std::string>& key,
                                     const std::optional<std::string>& signature);

// Compares what was found in a download with the installed copy: a package must be signed by
// the installed copy's team; an application must be the same app, newer, able to run here,
// validly signed and by the same developer. Gives the bytes of the application's Info.plist the
// checks read (none for a package).
Result<std::string> check_unpacked(const Job& job, const Unpacked& unpacked,
                                   const std::optional<std::string>& macos, bool digest_given);

// Whether the application runs on this Mac: its architectures and minimum macOS.
Result<void> runs_here(const app::InstalledApp& app, const std::optional<std::string>& macos,
                       arch::Arch host);

// Whether the new copy's signing team may replace the installed one's. An unsigned installed
// copy accepts an unsigned download only with a published digest, and a signed one only when
// Gatekeeper accepts it.
Result<void> team_check(const std::optional<std::string>& installed,
                        const std::optional<std::string>& fresh, bool digest_given,
                        const std::filesystem::path& new_path);

}  // namespace loam_core::update
