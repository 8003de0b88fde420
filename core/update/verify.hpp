#pragma once
// Checks of a downloaded file before it is unpacked: the published SHA-256 digest and the
// developer's Ed25519 (Sparkle) signature. Neither reads the whole file into memory.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace loam_core::update
