#pragma once
// Processor architectures: of an installed executable (its Mach-O header) and of a download
// (judged by its file name).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loam_core::arch {

enum class Arch : std::uint8_t { arm64, x86_64 };

// "arm64" or "x86_64", also the JSON form.
std::string_view name(Arch arch);

// What a download's name says about its architecture.
struct BuildArch {
  enum class Kind : std::uint8_t { universal, only, unknown };
  Kind kind = Kind::unknown;
  Arch arch = Arch::arm64;  // meaningful only for `only`

  static BuildArch universal() { return {Kind::universal, Arch::arm64}; }
  static BuildArch only(Arch a) { return {Kind::only, a}; }
  static BuildArch unknown() { return {Kind::unknown, Arch::arm64}; }
  bool operator==(const BuildArch&) const = default;
};

// The architectures named by a Mach-O (thin 64-bit or fat) header at the start of `bytes`,
// each once, in header order. Anything else gives an empty list.
std::vector<Arch> macho_archs(std::string_view bytes);

// The architectures of a bundle's main executable, Contents/MacOS/<executable> (the bundle's
// file stem when no name is given). Empty when it cannot be read, and for a name that would
// lead outside Contents/MacOS ("/" inside, ".", "..").
std::vector<Arch> app_archs(const std::filesystem::path& bundle,
                            const std::optional<std::string>& executable);

// True when an executable name stays inside Contents/MacOS.
bool is_plain_executable_name(std::string_view name);

// What a download's file name (the text after its last "/") says about its architecture.
BuildArch build_of(std::string_view download_name);

}  // namespace loam_core::arch
