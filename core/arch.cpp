/*
 * Works out processor architectures in two independent ways, from the first bytes of an executable
 * and from the words of a download's name. For a bundle, app_archs settles the executable's name,
 * refuses one that is not plain, reads the start of the file and passes those bytes to
 * macho_archs. For a download, build_of touches no file and only matches whole words. Neither
 * reports errors: what cannot be read or recognised becomes an empty list or unknown.
 */
#include "core/arch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/util/paths.hpp"
#include "core/util/text.hpp"

namespace loam_core::arch {
namespace {

constexpr std::uint32_t kCpuX86_64 = 0x01000007;
constexpr std::uint32_t kCpuArm64 = 0x0100000C;
// The entry count comes from the file and may be any 32-bit number, so this bounds the loop.
// Sixteen of the larger entries end at 8 + 16 * 32 = 520 bytes, well inside the kHeaderBytes that
// app_archs reads.
constexpr std::size_t kMaxFatEntries = 16;
constexpr std::size_t kHeaderBytes = 4096;

// The caller checks that four bytes exist at `at`. Each goes through uint8_t first because a
// signed char such as 0xCA would otherwise spread its sign over the higher bytes.
std::uint32_t big_endian32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

std::uint32_t little_endian32(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 16) | (std::uint32_t(std::uint8_t(b[at + 3])) << 24);
}

std::optional<Arch> from_cpu_type(std::uint32_t cpu) {
  if (cpu == kCpuX86_64) return Arch::x86_64;
  if (cpu == kCpuArm64) return Arch::arm64;
  return std::nullopt;
}

void add_once(std::vector<Arch>& list, Arch a) {
  if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

// Capitals are not word characters, so build_of lowers the name first. The underscore is one,
// which keeps "x86_64" a single word.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string_view name(Arch arch) { return arch == Arch::arm64 ? "arm64" : "x86_64"; }

std::vector<Arch> macho_archs(std::string_view bytes) {
  std::vector<Arch> out;
  if (bytes.size() < 4) return out;
  const std::string_view magic = bytes.substr(0, 4);
  const bool fat32 = magic == std::string_view("\xCA\xFE\xBA\xBE", 4);
  const bool fat64 = magic == std::string_view("\xCA\xFE\xBA\xBF", 4);
  if (fat32 || fat64) {
    if (bytes.size() < 8) return out;
    const std::size_t count = std::min<std::size_t>(big_endian32(bytes, 4), kMaxFatEntries);
    // The CPU type opens an entry of either size, so only the step differs: the second one is at 8
    // + 20 = 28 or 8 + 32 = 40.
    const std::size_t stride = fat64 ? 32 : 20;
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t at = 8 + j * stride;
      // An entry cut off by the end of the bytes is skipped; architectures already found still
      // count.
      if (at + 4 > bytes.size()) continue;
      if (auto a = from_cpu_type(big_endian32(bytes, at))) add_once(out, *a);
    }
    return out;
  }
  if (magic == std::string_view("\xCF\xFA\xED\xFE", 4) && bytes.size() >= 8) {
    if (auto a = from_cpu_type(little_endian32(bytes, 4))) out.push_back(*a);
  }
  return out;
}

bool is_plain_executable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::vector<Arch> app_archs(const std::filesystem::path& bundle,
                            const std::optional<std::string>& executable) {
  std::string exe;
  if (executable) {
    exe = *executable;
  } else {
    auto stem = util::file_stem(bundle.native());
    if (!stem) return {};
    exe = util::utf8_lossy(*stem);
  }
  if (!is_plain_executable_name(exe)) return {};
  const std::string file = util::join(util::join(bundle.native(), "Contents/MacOS"), exe);
  // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::array<char, kHeaderBytes> buf;
  ssize_t got;
  do {
    got = ::read(fd, buf.data(), buf.size());
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  // A failed read becomes zero bytes, hence an empty list; -1 cast to size_t would be an enormous
  // length.
  if (got < 0) got = 0;
  return macho_archs(std::string_view(buf.data(), std::size_t(got)));
}

BuildArch build_of(std::string_view download_name) {
  const auto slash = download_name.rfind('/');
  if (slash != std::string_view::npos) download_name.remove_prefix(slash + 1);
  std::string lower(download_name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');

  static constexpr std::string_view kArmWords[] = {"arm", "arm64", "aarch64", "m1", "silicon", "applesilicon"};
  static constexpr std::string_view kIntelWords[] = {"x86_64", "x64", "x86", "amd64", "intel"};
  bool arm = false, intel = false;
  std::size_t i = 0;
  while (i < lower.size()) {
    if (!is_word_char(lower[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < lower.size() && is_word_char(lower[j])) ++j;
    const std::string_view token(lower.data() + i, j - i);
    i = j;
    // Returns at once, so it wins over words already seen: "app-arm64-universal.dmg" is universal.
    if (token == "fat" || token == "univ" || token == "universal") return BuildArch::universal();
    if (std::find(std::begin(kArmWords), std::end(kArmWords), token) != std::end(kArmWords)) arm = true;
    if (std::find(std::begin(kIntelWords), std::end(kIntelWords), token) != std::end(kIntelWords)) intel = true;
  }
  // Both kinds of word, or neither, decide nothing: "app-arm64-x64.zip" is unknown.
  if (arm && !intel) return BuildArch::only(Arch::arm64);
  if (intel && !arm) return BuildArch::only(Arch::x86_64);
  return BuildArch::unknown();
}

}  // namespace loam_core::arch
