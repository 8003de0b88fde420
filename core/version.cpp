#include "core/version.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/util/text.hpp"

namespace loam_core::version {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_letter(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, is_digit);
}

// Letters and numbers of any script: the Alphabetic property or a number category.
bool is_unicode_alnum(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  return u_isUAlphabetic(cp) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Whether the tail after a "-" or "_" is decoration (a commit hash, a build number, a dotted
// number) that comes off the release. Sets `numeric` when the tail is a plain number.
bool removable_suffix(std::string_view head, std::string_view tail, bool& numeric) {
  numeric = false;
  const bool all_hex = std::ranges::all_of(tail, [](char c) { return is_digit(c) || is_hex_letter(c); });
  const bool any_letter = std::ranges::any_of(tail, is_ascii_letter);
  const bool any_digit = std::ranges::any_of(tail, is_digit);
  const bool alnum = std::ranges::all_of(tail, [](char c) { return is_digit(c) || is_ascii_letter(c); });

  // A commit hash.
  if (tail.size() >= 7 && all_hex && any_letter) return true;
  // A build such as "2b".
  if (is_digit(tail.front()) && alnum && any_letter) return true;
  // A short hash.
  if (tail.size() >= 4 && all_hex && any_letter && any_digit) return true;
  // A dotted number after a dotted version, such as "1.2.3-1.2".
  if (std::ranges::count(head, '.') >= 2) {
    std::size_t groups = 0;
    bool ok = true;
    for (std::size_t start = 0;;) {
      const std::size_t dot = tail.find('.', start);
      if (!all_digits(tail.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
        ok = false;
        break;
      }
      ++groups;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (ok && groups >= 2) return true;
  }
  if (all_digits(tail)) {
    numeric = true;
    return true;
  }
  return false;
}

}  // namespace

std::string_view clean(std::string_view text) {
  text = util::trim(text);
  text = text.substr(0, std::min(text.find_first_of(" (,"), text.size()));
  if (text.size() >= 2 && (text[0] == 'v' || text[0] == 'V') && is_digit(text[1])) text.remove_prefix(1);
  return text;
}

void push_token(std::string& run, bool digits, std::vector<Token>& tokens) {
  if (run.empty()) return;
  if (digits) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : run) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (value > (max - d) / 10) {
        value = max;
        break;
      }
      value = value * 10 + d;
    }
    tokens.emplace_back(value);
  } else {
    for (char& c : run) c = ascii_lower(c);
    tokens.emplace_back(std::move(run));
  }
  run.clear();
}

std::vector<Token> version_tokens(std::string_view text) {
  text = clean(text);
  std::vector<Token> tokens;
  std::string run;
  bool digits = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char c = text[pos];
    if (is_digit(c)) {
      ++pos;
      if (!digits) push_token(run, false, tokens);
      digits = true;
      run += c;
      continue;
    }
    const char32_t cp = static_cast<unsigned char>(c) < 0x80 ? (++pos, static_cast<char32_t>(c))
                                                             : util::next_code_point(text, pos);
    if (is_unicode_alnum(cp)) {
      if (digits) push_token(run, true, tokens);
      digits = false;
      run.append(text.substr(start, pos - start));
    } else {
      push_token(run, digits, tokens);
    }
  }
  push_token(run, digits, tokens);
  return tokens;
}

int prerelease_rank(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, int>, 12> ranks{{
      {"dev", 0}, {"nightly", 0}, {"snapshot", 0}, {"d", 0},
      {"alpha", 1}, {"a", 1},
      {"beta", 2}, {"b", 2},
      {"rc", 3}, {"pre", 3}, {"preview", 3}, {"candidate", 3},
  }};
  for (const auto& [w, rank] : ranks) {
    if (w == word) return rank;
  }
  return 4;
}

namespace {

std::strong_ordering compare_tokens(const std::vector<Token>& ta, const std::vector<Token>& tb) {
  const std::size_t n = std::max(ta.size(), tb.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= tb.size() || i >= ta.size()) {
      // Only one side has a token left: a non-zero number wins, zero counts as nothing, a word loses.
      const bool left_in_a = i < ta.size();
      const Token& t = left_in_a ? ta[i] : tb[i];
      std::strong_ordering extra = std::strong_ordering::equal;
      if (const auto* num = std::get_if<std::uint64_t>(&t)) {
        if (*num == 0) continue;
        extra = std::strong_ordering::greater;
      } else {
        extra = std::strong_ordering::less;
      }
      return left_in_a ? extra : 0 <=> extra;
    }
    const Token& x = ta[i];
    const Token& y = tb[i];
    const auto* nx = std::get_if<std::uint64_t>(&x);
    const auto* ny = std::get_if<std::uint64_t>(&y);
    if (nx && ny) {
      if (*nx != *ny) return *nx <=> *ny;
    } else if (nx) {
      return std::strong_ordering::greater;
    } else if (ny) {
      return std::strong_ordering::less;
    } else {
      const auto& wx = std::get<std::string>(x);
      const auto& wy = std::get<std::string>(y);
      if (const int rx = prerelease_rank(wx), ry = prerelease_rank(wy); rx != ry) return rx <=> ry;
      // Byte order; a word that begins the other is the lesser.
      if (const int c = wx.compare(wy); c != 0) return c <=> 0;
    }
  }
  return std::strong_ordering::equal;
}

}  // namespace

std::strong_ordering compare(std::string_view a, std::string_view b) {
  return compare_tokens(version_tokens(a), version_tokens(b));
}

bool is_newer(std::string_view a, std::string_view b) {
  const auto ta = version_tokens(a);
  return !ta.empty() && compare_tokens(ta, version_tokens(b)) == std::strong_ordering::greater;
}

std::optional<std::uint64_t> major(std::string_view text) {
  for (const auto& t : version_tokens(text)) {
    if (const auto* num = std::get_if<std::uint64_t>(&t)) return *num;
  }
  return std::nullopt;
}

Split split_release(std::string_view text, std::string_view installed) {
  std::optional<std::string_view> build;

  // Comma form: "release,build[,ignored]".
  text = util::trim(text);
  std::string_view release = text;
  if (const auto comma = text.find(','); comma != std::string_view::npos) {
    release = text.substr(0, comma);
    auto rest = text.substr(comma + 1);
    rest = rest.substr(0, std::min(rest.find(','), rest.size()));
    if (!rest.empty()) build = rest;
  }
  release = clean(release);

  // Plus form: "release+build".
  if (const auto plus = release.find('+'); plus != std::string_view::npos) {
    const auto after = release.substr(plus + 1);
    release = release.substr(0, plus);
    if (!build && all_digits(after)) build = after;
  }

  // Suffixes after "-" or "_": hashes and build numbers, the last number being the build.
  for (int removed = 0; removed < 8; ++removed) {
    const auto sep = release.find_last_of("-_");
    if (sep == std::string_view::npos) break;
    const auto head = release.substr(0, sep);
    const auto tail = release.substr(sep + 1);
    if (head.find('.') == std::string_view::npos || tail.empty()) break;
    bool numeric = false;
    if (!removable_suffix(head, tail, numeric)) break;
    if (numeric && !build) build = tail;
    release = head;
  }

  // A trailing release word such as "-stable" or ".RELEASE".
  if (const auto sep = release.find_last_of("-._"); sep != std::string_view::npos && sep > 0) {
    static constexpr std::array<std::string_view, 6> words{"ga", "lts", "final", "stable", "latest", "release"};
    const auto word = release.substr(sep + 1);
    if (std::ranges::any_of(words, [&](std::string_view w) { return equals_ignoring_ascii_case(word, w); })) {
      release = release.substr(0, sep);
    }
  }

  // Installed form: "1.2.3.456" over an installed "1.2.3" is release 1.2.3, build 456.
  const auto base = clean(installed);
  if (std::ranges::count(base, '.') >= 2 && release.size() > base.size() + 1 && release.starts_with(base) &&
      release[base.size()] == '.' && all_digits(release.substr(base.size() + 1))) {
    const auto digits = release.substr(base.size() + 1);
    release = release.substr(0, base.size());
    if (build) {
      build.reset();
    } else {
      build = digits;
    }
  }

  return {release, build};
}

bool is_update(std::string_view offered, std::optional<std::string_view> offered_build,
               std::string_view installed, std::optional<std::string_view> installed_build) {
  const auto offer = split_release(offered, installed);
  const auto have = split_release(installed, {});
  if (is_newer(offer.release, have.release)) return true;
  if (compare(offer.release, have.release) != std::strong_ordering::equal) return false;

  const auto ob = offered_build ? offered_build : offer.build;
  const auto ib = installed_build ? installed_build : have.build;
  if (!ob || !ib || !all_digits(*ob) || !all_digits(*ib)) return false;
  return is_newer(*ob, *ib);
}

}  // namespace loam_core::version
