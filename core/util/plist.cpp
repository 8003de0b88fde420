#include "core/util/plist.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <cstdlib>
#include <vector>

#include "core/util/plist_xml.hpp"
#include "core/util/text.hpp"

namespace loam_core::util {
namespace {

constexpr std::string_view kBinaryMagic = "bplist00";

std::uint64_t big_endian(std::string_view b, std::size_t at, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v = (v << 8) | std::uint8_t(b[at + i]);
  return v;
}

// Walks a binary list's object graph without recursion. False for a list whose tables point
// outside the bytes, for cycles, for nesting deeper than the limit, and for texts with a NUL.
bool binary_list_ok(std::string_view b) {
  if (b.size() < kBinaryMagic.size() + 32) return false;
  const std::size_t trailer = b.size() - 32;
  const std::size_t offset_size = std::uint8_t(b[trailer + 6]);
  const std::size_t ref_size = std::uint8_t(b[trailer + 7]);
  const std::uint64_t count = big_endian(b, trailer + 8, 8);
  const std::uint64_t top = big_endian(b, trailer + 16, 8);
  const std::uint64_t table = big_endian(b, trailer + 24, 8);
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8) return false;
  if (count == 0 || top >= count || table > trailer || count > (trailer - table) / offset_size) return false;

  const auto offset_of = [&](std::uint64_t object) { return big_endian(b, table + object * offset_size, offset_size); };
  // The references an object holds: [first, first + n * ref_size); none for scalars.
  struct Refs {
    std::size_t first = 0;
    std::uint64_t n = 0;
  };
  // The references an object holds, and whether the parser can take it: a text with a NUL
  // (which the parser cannot handle) or one that runs past the object table is refused.
  const auto refs_of = [&](std::uint64_t object, Refs& out) -> bool {
    std::uint64_t at = offset_of(object);
    if (at >= table) return false;
    const std::uint8_t marker = std::uint8_t(b[at]);
    const int type = marker >> 4;
    const bool text = type == 0x5 || type == 0x6;
    if (!text && type != 0xA && type != 0xC && type != 0xD) return true;
    std::uint64_t n = marker & 0x0F;
    ++at;
    if (n == 0x0F) {
      if (at >= table || (std::uint8_t(b[at]) >> 4) != 0x1) return false;
      const std::size_t size = std::size_t(1) << (std::uint8_t(b[at]) & 0x0F);
      if (size > 8 || at + 1 + size > table) return false;
      n = big_endian(b, at + 1, size);
      at += 1 + size;
    }
    if (text) {
      const std::uint64_t unit = type == 0x6 ? 2 : 1;
      if (n > (table - at) / unit) return false;
      for (std::uint64_t i = 0; i < n; ++i)
        if (big_endian(b, at + i * unit, unit) == 0) return false;
      return true;
    }
    if (type == 0xD) {
      if (n > table) return false;
      n *= 2;  // keys, then values
    }
    if (n > (table - at) / ref_size) return false;
    out = {std::size_t(at), n};
    return true;
  };

  // Longest path from the top object, each object's depth worked out once.
  enum : std::uint8_t { kNew, kOpen, kDone };
  std::vector<std::uint8_t> state(count, kNew);
  std::vector<std::uint8_t> depth(count, 0);  // capped by the limit
  struct Frame {
    std::uint64_t object;
    Refs refs;
    std::uint64_t next = 0;
  };
  std::vector<Frame> stack;
  Refs top_refs;
  if (!refs_of(top, top_refs)) return false;
  stack.push_back({top, top_refs});
  state[top] = kOpen;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.refs.n) {
      int d = 0;
      for (std::uint64_t i = 0; i < frame.refs.n; ++i)
        d = std::max<int>(d, depth[big_endian(b, frame.refs.first + i * ref_size, ref_size)]);
      if (frame.refs.n > 0 && ++d > kMaxPlistDepth) return false;
      depth[frame.object] = std::uint8_t(d);
      state[frame.object] = kDone;
      stack.pop_back();
      continue;
    }
    const std::uint64_t child = big_endian(b, frame.refs.first + frame.next++ * ref_size, ref_size);
    if (child >= count) return false;
    if (state[child] == kOpen) return false;  // a cycle
    if (state[child] == kDone) continue;
    Refs refs;
    if (!refs_of(child, refs)) return false;
    state[child] = kOpen;
    if (stack.size() > std::size_t(kMaxPlistDepth) + 1) return false;
    stack.push_back({child, refs});
  }
  return true;
}

// True when every key and string in the tree is UTF-8 (the binary reader does not check).
bool texts_are_utf8(plist_t root) {
  std::vector<plist_t> todo{root};
  while (!todo.empty()) {
    plist_t node = todo.back();
    todo.pop_back();
    switch (plist_get_node_type(node)) {
      case PLIST_STRING: {
        std::uint64_t len = 0;
        const char* s = plist_get_string_ptr(node, &len);
        if (s != nullptr && !is_utf8(std::string_view(s, len))) return false;
        break;
      }
      case PLIST_ARRAY: {
        const std::uint32_t n = plist_array_get_size(node);
        for (std::uint32_t i = 0; i < n; ++i) todo.push_back(plist_array_get_item(node, i));
        break;
      }
      case PLIST_DICT: {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (it == nullptr) return false;
        bool ok = true;
        for (;;) {
          char* key = nullptr;
          plist_t value = nullptr;
          plist_dict_next_item(node, it, &key, &value);
          if (value == nullptr) {
            std::free(key);
            break;
          }
          ok = key == nullptr || is_utf8(key);
          std::free(key);
          if (!ok) break;
          todo.push_back(value);
        }
        std::free(it);
        if (!ok) return false;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

}  // namespace

void PlistDeleter::operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }

PlistPtr parse_plist(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxPlistBytes) return nullptr;
  if (!bytes.starts_with(kBinaryMagic)) return parse_xml_plist(bytes);
  if (!binary_list_ok(bytes)) return nullptr;
  plist_t root = nullptr;
  plist_from_bin(bytes.data(), std::uint32_t(bytes.size()), &root);
  PlistPtr out(root);
  if (root == nullptr || !texts_are_utf8(root)) return nullptr;
  return out;
}

}  // namespace loam_core::util
