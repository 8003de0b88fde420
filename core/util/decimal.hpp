#pragma once
// Unsigned decimal numbers as tools and scripts print them.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace loam_core::util {

// One or more ASCII digits, optionally after a single "+", whose value fits in 64 bits.
inline std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace loam_core::util
