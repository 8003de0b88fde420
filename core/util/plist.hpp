#pragma once
// Property lists (XML or binary) from untrusted bytes: XML read with expat, binary with libplist;
// either way a libplist tree.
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

// A value inside more arrays and dictionaries than this is refused (libplist's binary reader and
// its freeing of a tree recurse).
inline constexpr int kMaxPlistDepth = 128;

// Parses an XML or binary property list. XML may start with a byte-order mark and be UTF-8,
// UTF-16 or another encoding expat knows, as its declaration says. Null when it cannot be parsed,
// is bigger than kMaxPlistBytes, nests deeper than kMaxPlistDepth, holds a key or text that is not
// Unicode, or is a binary list the parser cannot take (a NUL in a text). Never ends the process.
PlistPtr parse_plist(std::string_view bytes);

}  // namespace loam_core::util
