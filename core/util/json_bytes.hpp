#pragma once
// Eight bytes of JSON string text at a time: whether any of them needs a closer look.
#include <cstdint>
#include <cstring>

namespace loam_core::util {

// True when one of the eight bytes is a control character, a quote, a backslash or beyond ASCII.
inline bool has_json_special(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return ((word & kHigh) | below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

// The eight bytes at `p`, in memory order.
inline std::uint64_t load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

}  // namespace loam_core::util
