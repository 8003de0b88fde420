#include "core/util/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace loam_core::util {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                              // cut short: one mark
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80word\xE2\x80\xA8"), "word");  // U+00A0, U+3000, U+2028
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");             // U+200B is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("\xFF "), "\xFF");  // stray bytes stay
  EXPECT_TRUE(is_blank("\xE2\x80\x89\t"));
  EXPECT_FALSE(is_unicode_space(0x200B));
  for (const auto& [in, out] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, std::nullopt}, {"", std::nullopt}, {" \xC2\xA0", std::nullopt}, {" a b\n", "a b"}, {"c", "c"}}) {
    auto text = in;
    trim_or_drop(text);
    EXPECT_EQ(text, out) << in.value_or("(none)");
  }
  EXPECT_TRUE(is_unicode_space(0x85));
}

TEST(LowerCase, AsciiQuicklyAndEverythingElseByUnicode) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Foo BAR 2.0 [x]@^_`{~}", "foo bar 2.0 [x]@^_`{~}"},
      {"\xC3\x89mile", "\xC3\xA9mile"},                              // É
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},      // ΣΑΣ: final sigma at the end
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                       // İ lower-cases to i and a dot
      {"ABC \xE6\x97\xA5\xE6\x9C\xAC", "abc \xE6\x97\xA5\xE6\x9C\xAC"},  // letters without case kept
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(lower_case(text), lower) << text;
}

}  // namespace
}  // namespace loam_core::util
