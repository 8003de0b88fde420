#pragma once
// Reading and ordering version texts: application versions, build numbers and macOS versions.
// Any text is accepted and nothing fails; nothing parsed is kept between calls.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace loam_core::version {

// One token of a version: a number (saturating at 2^64 - 1) or a word whose ASCII letters are
// lower case.
using Token = std::variant<std::uint64_t, std::string>;

// A release text and the build number found beside it; both are parts of the text given.
struct Split {
  std::string_view release;
  std::optional<std::string_view> build;

  bool operator==(const Split&) const = default;
};

// The text without decoration: trimmed, cut before the first space, "(" or ",", and without a
// leading "v" or "V" that a digit follows. A part of `text`.
std::string_view clean(std::string_view text);

// The tokens of the cleaned text. Digits and letters split without a separator ("1.2b3" gives
// 1, 2, "b", 3); characters that are neither letters nor numbers separate and are dropped.
std::vector<Token> version_tokens(std::string_view text);

// Ends the current run: appends its token (a number when `digits`, else a word) unless the run is
// empty, and empties the run.
void push_token(std::string& run, bool digits, std::vector<Token>& tokens);

// The stage of a lower-cased word: 0 dev, 1 alpha, 2 beta, 3 release candidate, 4 anything else.
int prerelease_rank(std::string_view word);

// Orders `a` relative to `b`. Trailing zeros do not count; a trailing word makes a version older.
std::strong_ordering compare(std::string_view a, std::string_view b);

// True when `a` has a token and orders strictly after `b`.
bool is_newer(std::string_view a, std::string_view b);

// The first number of the version, words before it skipped; none without a number.
std::optional<std::uint64_t> major(std::string_view text);

// Separates a release from a build attached to it ("1.2.3,456", "1.2.3+456", "1.2.3-456",
// "1.2.3.456" over an installed "1.2.3") and drops hash suffixes and words like "stable".
// `installed` is the installed version, or empty text when there is none.
Split split_release(std::string_view text, std::string_view installed);

// True when the offered version (and build) is an update over the installed copy. A build given
// as an argument takes the place of one split from the version text.
bool is_update(std::string_view offered, std::optional<std::string_view> offered_build,
               std::string_view installed, std::optional<std::string_view> installed_build);

}  // namespace loam_core::version
