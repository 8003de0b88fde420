/*
 * Turns an application's icon file into a data: URL, using a PNG cache under the user's home
 * folder. data_url builds the icon's path, takes its modification time and derives the cache name
 * from both through cache_name and siphash13. If no regular file has that name, convert runs sips
 * and moves the result into place; the PNG is then read whole and encoded by base64. A changed
 * modification time leads to a new name and so to a new conversion, while the earlier PNG is not
 * removed here.
 */
#include "core/icon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>

#include "core/util/paths.hpp"
#include "core/util/process.hpp"
#include "core/util/tools.hpp"

namespace loam_core::icon {
namespace {

constexpr const char* kCacheFolder = "Library/Caches/co.larchmere.loam/icons";

// Writes the lowest byte first whatever the machine's own order: 0x0102 in 4 bytes becomes 02 01
// 00 00.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The starting values are fixed, so equal input hashes alike in every run and cached names stay
// findable.
struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
  // One round for each word, the 1 in SipHash-1-3. The word enters v3 before the round and v0
  // after it; swapping them would change every cache name.
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// n may be at most 8, as a larger shift would be undefined. With n of 0 nothing is read and the
// result is 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}

// The whole file, or none (a folder fails at the read).
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return bytes;
}

// A name beside the cache file that no other conversion uses, so a failed or concurrent run
// never leaves a half-written PNG under the cache file's own name.
std::filesystem::path temporary_beside(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const auto stem = target.stem().string();
  // The process id separates running programs, the counter separates calls within one.
  return target.parent_path() / ("." + stem + "-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1)) + ".png");
}

bool convert(const std::string& icon_path, const std::filesystem::path& target) {
  const auto temporary = temporary_beside(target);
  const auto ran = util::run_process(std::string(util::tool::sips),
                                     {"-s", "format", "png", "-Z", "64", icon_path, "--out", temporary.native()});
  std::error_code ec;
  // Both names are in the same folder, so the rename replaces the target in one step and a reader
  // never finds part of a PNG there.
  if (ran && ran->status.success() && std::rename(temporary.c_str(), target.c_str()) == 0) return true;
  std::filesystem::remove(temporary, ec);
  return false;
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  SipState s;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t full = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.absorb(load_le(p + i, 8));
  // The last word holds the length's low 8 bits on top and the 0 to 7 left-over bytes below. For
  // 20 bytes, two full words are absorbed first, then 20 << 56 joined with the last 4 bytes.
  s.absorb((static_cast<std::uint64_t>(bytes.size()) << 56) | load_le(p + full, bytes.size() - full));
  s.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string cache_name(std::string_view icon_path, std::int64_t mtime_secs, std::uint32_t mtime_nanos) {
  std::string bytes;
  bytes.reserve(icon_path.size() + 20);
  // The length in front marks where the path ends and the time begins.
  put_le(bytes, icon_path.size(), 8);
  bytes.append(icon_path);
  put_le(bytes, static_cast<std::uint64_t>(mtime_secs), 8);
  put_le(bytes, mtime_nanos, 4);
  // Holds the 16 digits and the closing zero; %016llx keeps leading zeros, so names have equal
  // length.
  char name[21];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(siphash13(bytes)));
  return std::string(name) + ".png";
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four groups of 6. "Man" is 0x4D616E, which gives 19, 22,
    // 5, 46 and so "TWFu".
    const std::uint32_t n = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits and "=" fills the group: "M" alone gives 19 and 16, so
    // "TQ==".
    const std::uint32_t n = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> data_url(const std::filesystem::path& app_path, std::string_view icon_file) {
  // With a slash the name could point outside Contents/Resources; an absolute one would even
  // replace the whole path when joined.
  if (icon_file.find('/') != std::string_view::npos) return std::nullopt;
  const std::string icon_path = (app_path / "Contents/Resources" / icon_file).native();
  // The icon path reaches sips as an argument; it must never read as an option.
  if (icon_path.starts_with('-')) return std::nullopt;

  struct stat st {};
  if (::stat(icon_path.c_str(), &st) != 0) return std::nullopt;
  // Within this range the cast to 32 bits below loses nothing.
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec > 999'999'999) return std::nullopt;
  const std::string name = cache_name(icon_path, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                      static_cast<std::uint32_t>(st.st_mtim.tv_nsec));

  const auto home = util::home_dir();
  if (!home) return std::nullopt;
  const auto folder = *home / kCacheFolder;
  const auto cached = folder / name;

  struct stat cst {};
  if (::stat(cached.c_str(), &cst) != 0 || !S_ISREG(cst.st_mode)) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::nullopt;
    if (!convert(icon_path, cached)) return std::nullopt;
  }
  const auto png = read_whole(cached);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + base64(*png);
}

}  // namespace loam_core::icon
