/*
 * Turns outside text into a name in two passes: the first undoes "%20" byte by byte, the second
 * judges the result by code point with ICU's character data, before the ends are trimmed.
 */
#include "core/update/file_name.hpp"

#include <unicode/uchar.h>

#include "core/util/text.hpp"

namespace loam_core::update {
namespace {

bool is_alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string file_name_from_url(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Near the end substr gives a shorter piece, which cannot match, so a cut-off "%2" goes on to
    // the second pass and ends as "_2".
    if (text.substr(i, 3) == "%20") {
      spaced += ' ';
      i += 2;
    } else {
      spaced += text[i];
    }
  }
  std::string kept;
  kept.reserve(spaced.size());
  for (std::size_t pos = 0; pos < spaced.size();) {
    const std::size_t start = pos;
    const char32_t c = util::next_code_point(spaced, pos);
    // Bytes that are not UTF-8 decode as U+FFFD, which is neither letter nor digit.
    const bool keep = c == ' ' || c == '.' || c == '_' || c == '-' || c == '+' || is_alphanumeric(c);
    // The original bytes are copied, so a letter of several bytes stays whole, while a refused
    // code point of any length gives one "_".
    if (keep) kept.append(spaced, start, pos - start);
    else kept += '_';
  }
  std::string_view trimmed = util::trim(kept);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  return std::string(trimmed);
}

}  // namespace loam_core::update
