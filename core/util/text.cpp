/*
 * Checks, repairs, decodes, encodes, trims and lower-cases UTF-8 text held as plain bytes.
 * Validity is decided in sequence_length, and decode may run only on a length it has accepted.
 * next_code_point joins the two, trim walks the text with it from both ends, and the blank and
 * optional helpers rest on trim. The functions share no state, and the trimming functions that
 * return views point into the caller's bytes, which must outlive them.
 */
#include "core/util/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace loam_core::util {
namespace {

// Length of the well-formed UTF-8 sequence at `pos`, or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view s, std::size_t pos) {
  // Plain char may be signed, so bytes are compared as unsigned; pos must lie inside the text.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  const std::size_t left = s.size() - pos;
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    // The test against left comes first, so a sequence cut off by the end of the text is
    // ill-formed instead of being read past it.
    return i < left && b(pos + i) >= lo && b(pos + i) <= hi;
  };
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // After E0 a second byte below A0 would encode a value under U+0800, which fits in two bytes.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // ED followed by A0 or more would encode the surrogates U+D800 to U+DFFF.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // F4 followed by 90 or more would pass U+10FFFF, the last code point.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Length of the maximal ill-formed prefix at `pos` (at least 1), so that one U+FFFD stands for it.
std::size_t ill_formed_length(std::string_view s, std::size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) { need = 2; lo = 0xA0; }
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
  else if (c == 0xED) { need = 2; hi = 0x9F; }
  else if (c == 0xF0) { need = 3; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) { need = 3; hi = 0x8F; }
  else return 1;
  // For F0 9F 41 the lead and 9F fit but 41 does not, so the length is 2 and the "A" survives. For
  // ED A0 80 the second byte is already out of range, so the length is 1.
  std::size_t n = 1;
  for (std::size_t i = 0; i < need && pos + n < s.size(); ++i) {
    const auto d = static_cast<unsigned char>(s[pos + n]);
    // The narrowed range holds for the first continuation byte only.
    if (d < (i == 0 ? lo : 0x80) || d > (i == 0 ? hi : 0xBF)) break;
    ++n;
  }
  return n;
}

// Drops the marker bits and joins the payloads: E2 82 AC gives 0x2000 | 0x80 | 0x2C, or U+20AC.
// Nothing is checked here.
char32_t decode(std::string_view s, std::size_t pos, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Fast path over ASCII.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) { ++pos; continue; }
    const std::size_t len = sequence_length(bytes, pos);
    if (len == 0) return false;
    pos += len;
  }
  // Empty text also ends here and counts as valid.
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t len = sequence_length(bytes, pos);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      pos += ill_formed_length(bytes, pos);
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

// Needs pos inside the text and moves it on by at least one byte, so loops over it end. Unlike
// utf8_lossy it steps over bad input one byte at a time, so F0 9F gives U+FFFD twice.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const std::size_t len = sequence_length(text, pos);
  if (len == 0) {
    ++pos;
    return 0xFFFD;
  }
  const char32_t c = decode(text, pos, len);
  pos += len;
  return c;
}

// The size of c alone picks the number of bytes; U+20AC falls in the third branch and becomes E2
// 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    // Ill-formed bytes decode to U+FFFD, which is no space, so trimming stops at them.
    if (!is_unicode_space(next_code_point(text, next))) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    std::size_t pos = begin;
    const char32_t c = next_code_point(text, pos);
    // The code point must finish exactly at end. In "a", space, 80 the step back lands on the
    // space, which decodes to one byte and leaves 80 over, so nothing is cut.
    if (pos != end || !is_unicode_space(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view spaces = " \t\n\v\f\r";
  const auto start = text.find_first_not_of(spaces);
  // Without this test, text made only of spaces would give substr a start beyond the end and
  // throw.
  if (start == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(spaces);
  return text.substr(start, end - start + 1);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

void trim_or_drop(std::optional<std::string>& text) {
  if (!text) return;
  const std::string_view kept = trim(*text);
  if (kept.empty()) {
    text.reset();
    return;
  }
  // The offset is taken while kept still points into unchanged text. Cutting the tail first keeps
  // it valid: two spaces, "ab" and a space give start 2, a resize to 4, then an erase of 2.
  const std::size_t start = std::size_t(kept.data() - text->data());
  text->resize(start + kept.size());
  text->erase(0, start);
}

std::string lower_case(std::string_view text) {
  std::string out;
  // Empty text passes this test too, and pure ASCII never reaches ICU.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // The root locale keeps the result independent of the user's language; under Turkish rules "I"
  // would become a dotless i. The byte length can change, as U+0130 turns into "i" plus a
  // combining dot.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace loam_core::util
