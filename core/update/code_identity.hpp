#pragma once
// What the administrator's script checks its copy against, so that root installs the bundle Loam
// verified and no other: the code directory hash of its signature or, for a bundle nobody signed,
// the digest of its Info.plist, which names its bundle id and version.
#include <filesystem>
#include <string>

namespace loam_core::update {

// "cdhash:{hex}" as `codesign` reports the bundle's code directory hash, else "plist:{hex}", the
// SHA-256 digest of its Contents/Info.plist; empty when neither can be read.
std::string code_identity(const std::filesystem::path& bundle);

}  // namespace loam_core::update
