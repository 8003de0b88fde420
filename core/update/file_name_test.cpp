/*
 * Runs file_name_from_url over a table of raw texts, from path-like input to bytes that are not
 * UTF-8, and compares each result with the expected name.
 */
#include "core/update/file_name.hpp"

#include <gtest/gtest.h>

namespace loam_core::update {
namespace {

TEST(FileNameFromUrl, CleansOutsideText) {
  // "a\xFF" and "b" are separate literals because b is a hex digit and would otherwise join the
  // escape.
  const std::pair<const char*, const char*> cases[] = {
      {"Foo%20Bar-1.2.dmg", "Foo Bar-1.2.dmg"},
      {"1.2 (45)", "1.2 _45_"},
      {"..hidden", "hidden"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"%2e%2e", "_2e_2e"},
      {"  %20lead.zip%20 ", "lead.zip"},
      {"caf\xC3\xA9+v\xD9\xA3", "caf\xC3\xA9+v\xD9\xA3"},  // letters and Arabic-Indic digits stay
      {"a\tb", "a_b"},
      {"a\xFF" "b", "a_b"},
      {"", ""},
      {"...", ""},
  };
  // The input is added to the message, so a failure shows which row it came from.
  for (const auto& [in, out] : cases) EXPECT_EQ(file_name_from_url(in), out) << in;
}

}  // namespace
}  // namespace loam_core::update
