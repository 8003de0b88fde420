/*
 * Checks how version texts are cleaned, cut into number and word tokens, ordered, and split into a
 * release and a build, up to the decision whether an offer is an update. Most tests walk a table
 * of literal cases and stream the inputs into the failure message. The later tests lean on the
 * earlier rules: the update table holds only if cleaning, splitting and ordering all behave as
 * their own tests demand. Texts that clean to nothing are followed through most of these steps,
 * because they have no token to decide by.
 */
#include "core/version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace loam_core::version {
namespace {

constexpr auto less = std::strong_ordering::less;
constexpr auto equal = std::strong_ordering::equal;
constexpr auto greater = std::strong_ordering::greater;
// The largest 64-bit unsigned value, 2^64 - 1. Number tokens stop here instead of wrapping round.
constexpr std::uint64_t kMax = 18446744073709551615ULL;

// Orderings are compared as words so that a failed expectation prints "less" or "greater" instead
// of raw bytes.
std::string name(std::strong_ordering o) {
  return o == less ? "less" : o == greater ? "greater" : "equal";
}

TEST(VersionCompare, Table) {
  struct Case {
    std::string_view a, b;
    std::strong_ordering want;
  };
  // Each row gives the order of a against b. Words of equal rank fall back to alphabetical order:
  // candidate and rc both rank 3, and "candidate" sorts before "rc". The word c ranks 4, so 1.2c
  // beats 1.2rc. A word loses to a number, as 1.2.x does to 1.2.1. The texts "1.2 beta" and
  // "1.2,3" equal 1.2 because cleaning cuts them at the space or comma, while a plus only
  // separates tokens.
  const Case cases[] = {
      {"1.2", "1.2.0", equal},
      {"1.2.1", "1.2", greater},
      {"1.10", "1.9", greater},
      {"1.01", "1.1", equal},
      {"1..2", "1.2", equal},
      {"1.2beta", "1.2", less},
      {"1.2", "1.2-dev", greater},
      {"1.2rc1", "1.2beta3", greater},
      {"1.2alpha", "1.2dev", greater},
      {"1.2c", "1.2rc", greater},
      {"1.2zeta", "1.2omega", greater},
      {"1.0.0-preview", "1.0.0-pre", greater},
      {"1.0.0-candidate", "1.0.0-rc", less},
      {"1.2Beta", "1.2b", greater},
      {"1.2-Beta", "1.2-beta", equal},
      {"1.2.x", "1.2.1", less},
      {"1.0", "1.0a0", greater},
      {"v1.2.3", "1.2.3", equal},
      {"1.2 beta", "1.2", equal},
      {"1.2,3", "1.2", equal},
      {"1.2+3", "1.2.3", equal},
      {"", "1", less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name(compare(c.a, c.b)), name(c.want)) << c.a << " vs " << c.b;
    // Swapping the arguments swaps the answer.
    EXPECT_EQ(name(compare(c.b, c.a)), name(0 <=> c.want)) << c.b << " vs " << c.a;
  }
}

TEST(VersionCompare, TrailingTokensAfterZeros) {
  // Zeros only count as nothing; what follows them still decides.
  EXPECT_EQ(name(compare("1.0.0.1", "1")), "greater");
  // The zeros are skipped, then beta meets the end of the other text. A prerelease word ranks
  // below the end, so the longer text is the lesser one.
  EXPECT_EQ(name(compare("1.0.0.beta", "1")), "less");
  EXPECT_EQ(name(compare("1", "1.0.0.beta")), "greater");
  // Neither text yields a token, so nothing can tell them apart.
  EXPECT_EQ(name(compare("...", "")), "equal");
  EXPECT_EQ(name(compare("1.2-rc", "1.2-rc.0")), "equal");
}

TEST(VersionTokens, SplitsDigitsFromLettersAndDropsSeparators) {
  EXPECT_EQ(version_tokens("1.2b3"), (std::vector<Token>{1u, 2u, "b", 3u}));
  // White space at the ends goes, the V is dropped before a digit, 007 reads as 7 and RC is
  // lower-cased. Underscore, hyphen, tilde and plus all separate.
  EXPECT_EQ(version_tokens(" V007_RC-2~x+y "), (std::vector<Token>{7u, "rc", 2u, "x", "y"}));
  // A v is dropped only in front of a digit, so alone it stays a word.
  EXPECT_EQ(version_tokens("v"), (std::vector<Token>{"v"}));
  EXPECT_EQ(version_tokens("version2"), (std::vector<Token>{"version", 2u}));
  // Cleaning cuts at the opening parenthesis, which leaves no text to split.
  EXPECT_EQ(version_tokens("(1.2)"), std::vector<Token>{});
  EXPECT_EQ(version_tokens("-._"), std::vector<Token>{});
}

TEST(VersionTokens, LargeNumbersSaturate) {
  EXPECT_EQ(version_tokens("18446744073709551615"), std::vector<Token>{kMax});
  EXPECT_EQ(version_tokens("18446744073709551616"), std::vector<Token>{kMax});
  // Saturating uses up the whole digit run, so the part after the dot is still a token of its own.
  EXPECT_EQ(version_tokens("99999999999999999999999999999.1"), (std::vector<Token>{kMax, 1u}));
  // Leading zeros do not count towards the size.
  EXPECT_EQ(version_tokens("000000000000000000000000018446744073709551615"), std::vector<Token>{kMax});
  // One below the limit must stay exact, otherwise it could not be told from a saturated number.
  EXPECT_EQ(version_tokens("18446744073709551614"), std::vector<Token>{kMax - 1});
  // Two saturated numbers are equal, but both beat the largest exact one below them.
  EXPECT_EQ(name(compare("1.18446744073709551616", "1.99999999999999999999999")), "equal");
  EXPECT_EQ(name(compare("1.18446744073709551616", "1.18446744073709551614")), "greater");
}

TEST(VersionTokens, UnicodeLettersAndNumeralsAreWords) {
  // Accented letters, another script's digits and a superscript two join word runs.
  EXPECT_EQ(version_tokens("1.2\xC3\xA9t\xC3\xA9"), (std::vector<Token>{1u, 2u, "\xC3\xA9t\xC3\xA9"}));
  // The superscript ends the digit run, so the number stays 2 and a word follows.
  EXPECT_EQ(version_tokens("1.2\xC2\xB2"), (std::vector<Token>{1u, 2u, "\xC2\xB2"}));
  EXPECT_EQ(version_tokens("\xD9\xA1.\xD9\xA2"), (std::vector<Token>{"\xD9\xA1", "\xD9\xA2"}));  // Arabic-Indic 1.2
  EXPECT_EQ(version_tokens("2\xE7\x89\x88"), (std::vector<Token>{2u, "\xE7\x89\x88"}));         // CJK letter
  // Only ASCII letters are lower-cased.
  EXPECT_EQ(version_tokens("1.\xC3\x89Ta"), (std::vector<Token>{1u, "\xC3\x89ta"}));
  // Non-letters outside ASCII separate: U+00A0, U+2014, a stray byte.
  EXPECT_EQ(version_tokens("1\xC2\xA0" "2\xE2\x80\x94" "3\xFF" "4"), (std::vector<Token>{1u, 2u, 3u, 4u}));
  // A word, not a number: a superscript two loses against the number 2.
  EXPECT_EQ(name(compare("1.\xC2\xB2", "1.2")), "less");
  EXPECT_EQ(name(compare("1.2\xC3\x89", "1.2\xC3\xA9")), "less");  // byte order of the unchanged letters
}

TEST(VersionRank, Table) {
  struct Case {
    std::string_view word;
    int rank;
  };
  // Ranks 0 to 3 are prerelease words and 4 is everything else, including the empty word. The
  // match is on the whole word and is case-sensitive, so "Beta" and "betas" get 4. Ordering still
  // treats 1.2-Beta like 1.2-beta because tokens are lower-cased before they are ranked.
  const Case cases[] = {
      {"dev", 0}, {"nightly", 0}, {"snapshot", 0}, {"d", 0},  {"alpha", 1},  {"a", 1},
      {"beta", 2}, {"b", 2},      {"rc", 3},       {"pre", 3}, {"preview", 3}, {"candidate", 3},
      {"c", 4},    {"", 4},       {"Beta", 4},     {"betas", 4}, {"stable", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(prerelease_rank(c.word), c.rank) << c.word;
}

TEST(VersionNewer, NeedsATokenInA) {
  EXPECT_TRUE(is_newer("1.2.1", "1.2"));
  // Equal is not newer: the trailing zero counts as nothing.
  EXPECT_FALSE(is_newer("1.2", "1.2.0"));
  EXPECT_FALSE(is_newer("1.2", "1.3"));
  EXPECT_TRUE(is_newer("1", ""));
  // Texts with no token are never newer, even against a text that orders below them.
  EXPECT_EQ(name(compare("", "beta")), "greater");
  EXPECT_FALSE(is_newer("", "beta"));
  // The text looks like a version but cleans to nothing, so it counts as having no token.
  EXPECT_FALSE(is_newer("(1.2)", "beta"));
  EXPECT_FALSE(is_newer("-.-", "beta"));
  // Here a does have a token, but a zero orders equal to an empty text, so it is not newer either.
  EXPECT_FALSE(is_newer("0", ""));
}

TEST(VersionMajor, FirstNumber) {
  EXPECT_EQ(major("1.2.3"), 1u);
  EXPECT_EQ(major("V10.1"), 10u);
  // Words in front are passed over, and the first number token wins wherever it stands.
  EXPECT_EQ(major("rc1.2"), 1u);
  // Zero is a real answer and differs from no number at all, which gives nullopt.
  EXPECT_EQ(major("0.9"), 0u);
  EXPECT_EQ(major("99999999999999999999.1"), kMax);
  EXPECT_EQ(major("abc"), std::nullopt);
  EXPECT_EQ(major(""), std::nullopt);
  EXPECT_EQ(major("(12)"), std::nullopt);
}

TEST(VersionClean, Decoration) {
  struct Case {
    std::string_view text, want;
  };
  // White space is trimmed at both ends before the cut at the first space, comma or opening
  // parenthesis; cutting first would empty "  1.2.3". One v goes only if a digit follows, so "vv2"
  // and "version2" stay whole.
  const Case cases[] = {
      {"  1.2.3\t", "1.2.3"},
      {"\xC2\xA0v1.2\xE3\x80\x80", "1.2"},  // Unicode white space at both ends
      {"1.2 (456)", "1.2"},
      {"1.2(456)", "1.2"},
      {"1.2,3", "1.2"},
      {"(1.2)", ""},
      {" ,1", ""},
      {"v", "v"},
      {"V2", "2"},
      {"vv2", "vv2"},
      {"version2", "version2"},
      {"1.2\xC2\xA0" "beta", "1.2\xC2\xA0" "beta"},  // only U+0020 cuts
      {"1.2\tbeta", "1.2\tbeta"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.text), c.want) << c.text;
}

TEST(VersionClean, BorrowsFromTheInput) {
  // A named string, because the results are views into it and must not outlive it.
  const std::string text = "  v1.2.3 (99)";
  const auto cleaned = clean(text);
  // Two spaces and the v are skipped, so the view starts at offset 3 of the same buffer.
  EXPECT_EQ(cleaned.data(), text.data() + 3);
  const std::string offer = "1.2.3.456";
  const auto split = split_release(offer, "1.2.3");
  EXPECT_EQ(split.release.data(), offer.data());
  ASSERT_TRUE(split.build);
  // The build starts after "1.2.3.", which is six characters.
  EXPECT_EQ(split.build->data(), offer.data() + 6);
}

TEST(VersionPushToken, EndsTheRun) {
  std::vector<Token> tokens;
  std::string run = "007";
  // The flag says that the run holds digits, so "007" becomes the number 7. The run is emptied for
  // the caller to fill again.
  push_token(run, true, tokens);
  EXPECT_TRUE(run.empty());
  run = "RC";
  push_token(run, false, tokens);
  push_token(run, false, tokens);  // an empty run gives nothing
  EXPECT_EQ(tokens, (std::vector<Token>{7u, "rc"}));
}

struct SplitCase {
  std::string_view text, installed, release;
  // No value means that no build was found, which is not the same as an empty build.
  std::optional<std::string_view> build;
};

void expect_splits(std::initializer_list<SplitCase> cases) {
  for (const auto& c : cases) {
    const auto got = split_release(c.text, c.installed);
    EXPECT_EQ(got.release, c.release) << "'" << c.text << "' over '" << c.installed << "'";
    EXPECT_EQ(got.build, c.build) << "'" << c.text << "' over '" << c.installed << "'";
  }
}

TEST(VersionSplit, Table) {
  constexpr auto none = std::nullopt;
  expect_splits({
      {"1.2.3,456", "", "1.2.3", "456"},
      {"1.2.3,456,789", "", "1.2.3", "456"},
      {"1.2.3, 456", "", "1.2.3", " 456"},
      {"1.2.3,,5", "", "1.2.3", none},
      {"1.2.3,9+456", "", "1.2.3", "9+456"},
      {"1.2.3+456", "", "1.2.3", "456"},
      {"1.2.3+abc", "", "1.2.3", none},
      {"1.2.3+4+5", "", "1.2.3", none},
      {"1.2.3-2", "", "1.2.3", "2"},
      {"1.2.3-987", "", "1.2.3", "987"},
      {"1.2.3-01", "", "1.2.3", "01"},
      {"1.2.3-abcdef1", "", "1.2.3", none},
      {"1.2.3-deadbeef", "", "1.2.3", none},
      {"1.2.3-a1b2", "", "1.2.3", none},
      {"1.2.3-2b", "", "1.2.3", none},
      {"1.2.3-face", "", "1.2.3-face", none},
      {"1.2.3-beta", "", "1.2.3-beta", none},
      {"1.2.3-rc1", "", "1.2.3-rc1", none},
      {"1.2.3-beta.2", "", "1.2.3-beta.2", none},
      {"1.2.3-x64", "", "1.2.3-x64", none},
      {"1.2.3-1.2", "", "1.2.3", none},
      {"1.2-1.2", "", "1.2-1.2", none},
      {"1.2-3-4", "", "1.2", "4"},
      {"2024-01-15", "", "2024-01-15", none},
      {"1.2.3-1-2-3-4-5-6-7-8-9-10", "", "1.2.3-1-2", "10"},
      {"1.2.3-stable", "", "1.2.3", none},
      {"2.0.1.RELEASE", "", "2.0.1", none},
      {"18.04-LTS", "", "18.04", none},
      {"1.2.3-final-final", "", "1.2.3-final", none},
      {"1.2.3-1-stable", "", "1.2.3-1", none},
      {"-stable", "", "-stable", none},
      {"x-stable", "", "x", none},
      {"1.2.3-", "", "1.2.3-", none},
      {"V2.0", "", "2.0", none},
      {"1.2.3 (456)", "", "1.2.3", none},
      {"1.2.3.456", "1.2.3", "1.2.3", "456"},
      {"1.2.3.456", "1.2", "1.2.3.456", none},
      {"1.2.3.4.5", "1.2.3", "1.2.3.4.5", none},
      {"1.2.30.5", "1.2.3", "1.2.30.5", none},
      {"1.2.3.456,789", "1.2.3", "1.2.3", none},
      {"1.2.3.4-5", "1.2.3", "1.2.3", none},
  });
}

TEST(VersionSplit, EightSuffixesAtMost) {
  // With nine suffixes, 9 down to 2 come off and -1 stays. The build is 9, the first one met from
  // the right.
  expect_splits({
      // Exactly eight come off; the ninth stays.
      {"1.2.3-1-2-3-4-5-6-7-8", "", "1.2.3", "8"},
      {"1.2.3-1-2-3-4-5-6-7-8-9", "", "1.2.3-1", "9"},
      {"1.2.3-abcdef1-2-3-4-5-6-7-8-9", "", "1.2.3-abcdef1", "9"},
      // The release word step runs after the passes and only once.
      {"1.2.3-stable-1-2-3-4-5-6-7-8", "", "1.2.3", "8"},
      {"1.2.3-stable-1-2-3-4-5-6-7-8-9", "", "1.2.3-stable-1", "9"},
      // The underscore counts as a separator too; a build found earlier stays.
      {"1.2.3_77_abc1234", "", "1.2.3", "77"},
      {"1.2.3-77+5", "", "1.2.3", "5"},
      {"1.2.3-77,5", "", "1.2.3", "5"},
  });
}

TEST(VersionSplit, InstalledForm) {
  constexpr auto none = std::nullopt;
  expect_splits({
      {"1.2.3.456", " v1.2.3 (beta)", "1.2.3", "456"},  // the installed text is cleaned
      {"1.2.3.", "1.2.3", "1.2.3.", none},              // nothing after the dot
      {"1.2.3.45a", "1.2.3", "1.2.3.45a", none},
      {"1.2.3.456+7", "1.2.3", "1.2.3", none},          // a plus build found first removes both
      {"1.2.3.4.5", "1.2.3.4", "1.2.3.4", "5"},
  });
}

TEST(VersionUpdate, Table) {
  constexpr auto none = std::nullopt;
  struct Case {
    std::string_view offered;
    std::optional<std::string_view> offered_build;
    std::string_view installed;
    std::optional<std::string_view> installed_build;
    bool want;
  };
  // The releases decide first, and builds count only on a tie: 1.2.2 with build 99 still loses to
  // 1.2.3. On a tie both sides need a build made of digits, so "5a" and the " 5" split from
  // "1.2.3, 5" decide nothing. Builds compare as numbers, which puts 10 above 9 and reads 00010 as
  // 10.
  const Case cases[] = {
      {"1.2.4", none, "1.2.3", none, true},
      {"1.2.3", none, "1.2.3", none, false},
      {"1.2.3", "5", "1.2.3", "4", true},
      {"1.2.3", "10", "1.2.3", "9", true},
      {"1.2.3", "5", "1.2.3", none, false},
      {"1.2.3", none, "1.2.3", "4", false},
      {"1.2.3,5", none, "1.2.3", "4", true},
      {"1.2.3-5", none, "1.2.3", "4", true},
      {"1.2.3.5", none, "1.2.3", "4", true},
      {"1.2.3.5", none, "1.2.3", none, false},
      {"1.2.3", "5a", "1.2.3", "4", false},
      {"1.2.3", "5", "1.2.3,4", none, true},
      {"1.2.3, 5", none, "1.2.3", "4", false},
      {"1.2.2", "99", "1.2.3", "1", false},
      {"1.2.3-beta", none, "1.2.3", none, false},
      {"1.2.3", none, "1.2.3-beta", none, true},
      {"1.2.3.456,789", none, "1.2.3", "455", false},
      // Given builds take the place of split ones; empty ones decide nothing.
      {"1.2.3,3", "5", "1.2.3", "4", true},
      {"1.2.3,5", "3", "1.2.3", "4", false},
      {"1.2.3", "", "1.2.3", "4", false},
      {"1.2.3", "5", "1.2.3", "", false},
      {"1.2.3", "5", "1.2.3-9", none, false},
      {"1.2.3", "00010", "1.2.3", "9", true},
      {"", "5", "", "4", true},
      {"", none, "1.0", none, false},
  };
  for (const auto& c : cases) {
    // A hyphen in the message stands for no build, so it can be told from an empty one.
    EXPECT_EQ(is_update(c.offered, c.offered_build, c.installed, c.installed_build), c.want)
        << c.offered << " (" << c.offered_build.value_or("-") << ") over " << c.installed << " ("
        << c.installed_build.value_or("-") << ")";
  }
}

}  // namespace
}  // namespace loam_core::version
