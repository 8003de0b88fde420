#pragma once
// Property lists (XML or binary) from untrusted bytes, parsed with libplist.
#include <cstddef>
#include <memory>
#include <string_view>

namespace loam_core::util {

struct PlistDeleter {
  void operator()(void* node) const;
};

// An owned libplist root node (plist_t); null when there is none.
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Lists bigger than this are refused.
inline constexpr std::size_t kMaxPlistBytes = 4 << 20;

// Arrays and dictionaries nested deeper than this are refused (the parser recurses).
inline constexpr int kMaxPlistDepth = 128;

// Parses an XML or binary property list. Null when it cannot be parsed, is bigger than
// kMaxPlistBytes, nests deeper than kMaxPlistDepth, holds a key or text that is not UTF-8, or
// is a binary list the parser cannot take (a NUL in a text). Never ends the process.
PlistPtr parse_plist(std::string_view bytes);

}  // namespace loam_core::util
