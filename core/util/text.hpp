#pragma once
// UTF-8 checks and decoding, the Unicode white-space set used when trimming texts, and
// lower-casing for ordering and matching names.
#include <optional>
#include <string>
#include <string_view>

namespace loam_core::util {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_utf8(std::string_view bytes);

// Decodes UTF-8, putting U+FFFD in place of each maximal ill-formed subsequence.
std::string utf8_lossy(std::string_view bytes);

// Unicode's White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t c);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`; ill-formed bytes give
// U+FFFD and advance by one.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

// Removes Unicode white space at both ends. Works on valid UTF-8 and leaves other bytes alone.
std::string_view trim(std::string_view text);

// Removes only ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return).
std::string_view trim_ascii(std::string_view text);

// Trims a text read from outside in place; a blank one becomes none.
void trim_or_drop(std::optional<std::string>& text);

// True when nothing but Unicode white space remains.
bool is_blank(std::string_view text);

// Full Unicode lower-casing (the root locale's), with a quick path for plain ASCII.
std::string lower_case(std::string_view text);

}  // namespace loam_core::util
