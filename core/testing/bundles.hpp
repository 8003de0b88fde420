#pragma once
// Fixture application bundles: Info.plist files in XML or binary form, and Mach-O headers.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace loam_core::testing {

enum class PlistForm { xml, binary };

// One Info.plist entry: a string, or an integer for a value of the wrong type.
struct PlistEntry {
  std::string key;
  std::variant<std::string, std::int64_t> value;
};

// The bytes of a property list holding one dictionary with these entries.
std::string info_plist(const std::vector<PlistEntry>& entries, PlistForm form = PlistForm::xml);

// Writes bundle/Contents/Info.plist (creating folders) and returns the bundle path.
std::filesystem::path make_bundle(const std::filesystem::path& bundle,
                                  const std::vector<PlistEntry>& entries,
                                  PlistForm form = PlistForm::xml);

// The usual bundle: identifier and short version, nothing else.
std::filesystem::path make_bundle(const std::filesystem::path& bundle, std::string_view bundle_id,
                                  std::string_view version, PlistForm form = PlistForm::xml);

// One Info.plist as a Mac writes it (an empty key, empty values written in full, texts beyond
// ASCII), in the forms a Mac reads: (what, bytes), the plain UTF-8 list first. Each form holds
// the same entries.
std::vector<std::pair<std::string, std::string>> info_plist_forms();

// Mach-O CPU types.
inline constexpr std::uint32_t kCpuX86_64 = 0x01000007;
inline constexpr std::uint32_t kCpuArm64 = 0x0100000C;
inline constexpr std::uint32_t kCpuI386 = 0x00000007;
inline constexpr std::uint32_t kCpuPowerPc = 0x00000012;

// Hostile lists that once ended the process: `hidden` closing tags inside a comment, then that
// many real nested arrays and 100 more (the parser recurses once per array)...
std::string plist_nested_behind_comment(int hidden);
// ...and a 53-byte binary list whose one key is UTF-16 holding U+0000.
std::string plist_with_nul_key();

// A thin 64-bit Mach-O header (little-endian) for one CPU type, padded to 32 bytes.
std::string macho_thin64(std::uint32_t cpu);

// A fat header listing these CPU types, with 32-bit (20-byte) or 64-bit (32-byte) entries.
// `count` overrides the entry count written in the header.
std::string macho_fat(const std::vector<std::uint32_t>& cpus, bool wide = false, int count = -1);

}  // namespace loam_core::testing
