#pragma once
// What the administrator's script checks its copy against, so that root installs the bundle Loam
// verified and no other: the digest of the Info.plist Loam checked, which names its bundle id and
// version, and where the bundle is signed the code directory hash of its signature.
#include <filesystem>
#include <string>
#include <string_view>

namespace loam_core::update {

// Whether a bundle `codesign` says nobody signed is known by its Info.plist alone (a backup may
// be unsigned) or has no identity (an update, which Loam's checks found signed).
enum class Unsigned { allowed, refused };

// "cdhash:{hex} plist:{hex}": the bundle's code directory hash as `codesign` reports it, then the
// SHA-256 digest of `info_plist`, the bytes of the Info.plist Loam's checks read; "plist:{hex}"
// alone for a bundle `codesign` says nobody signed, where that is `allowed`; empty otherwise and
// when its signature cannot be read.
std::string code_identity(const std::filesystem::path& bundle, std::string_view info_plist,
                          Unsigned unsigned_bundle = Unsigned::allowed);

// The same for the bundle's Contents/Info.plist as it reads now; empty when it cannot be read.
std::string code_identity(const std::filesystem::path& bundle);

}  // namespace loam_core::update
