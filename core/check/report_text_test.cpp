// The report's text writer against dumping its JSON document: the same bytes for every kind of
// report and text, and the same refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "core/check/report.hpp"

namespace loam_core::check {
namespace {

// Texts that exercise escaping, non-ASCII and bytes that are not UTF-8.
const std::vector<std::string> kTexts = {
    "",
    "plain",
    "quote \" and backslash \\ and slash /",
    "controls \b\f\n\r\t \x01\x1f\x7f end",
    std::string("nul \0 inside", 12),
    "caf\xC3\xA9, \xE6\x97\xA5\xE6\x9C\xAC, \xF0\x9F\x98\x80, \xEF\xBF\xBD",
    "lone continuation \x80 here",
    "truncated \xE6\x97",
    "truncated at the end \xF0\x9F\x98",
    "overlong \xC0\xAF and \xE0\x80\xAF",
    "surrogate \xED\xA0\x80 and beyond \xF4\x90\x80\x80 and \xF5\xFF",
    "mixed \xFF\"\\\n\xC3\xA9\xC3",
};

// Builds random reports from a fixed seed, so a failing report number can be reproduced with the
// same standard library. Each draw advances the one generator: adding or moving a draw changes all
// reports after it.
struct Maker {
  std::mt19937 random{20261216};

  // Gives 0 to n - 1. n must not be 0, because n - 1 would wrap around to the largest value.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); }
  bool coin() { return pick(2) == 0; }
  std::string text() { return kTexts[pick(kTexts.size())]; }
  // The text drawn can itself be empty, so both an absent value and a present but empty one occur.
  std::optional<std::string> maybe() { return coin() ? std::optional(text()) : std::nullopt; }

  Finding finding() {
    Finding f;
    f.source = static_cast<Source>(pick(5));
    f.version = text();
    f.build = maybe();
    f.is_update = coin();
    f.release_notes = maybe();
    f.release_notes_url = maybe();
    f.download_url = maybe();
    f.page_url = maybe();
    f.minimum_os = maybe();
    f.date = maybe();
    f.cask = maybe();
    f.signature = maybe();
    return f;
  }

  Install install() {
    switch (pick(7)) {
      case 0: return install::Homebrew{text()};
      case 1: return install::AppStore{text()};
      case 2: return install::Download{text()};
      case 3: return install::OpenApp{};
      case 4: return install::Website{text()};
      // The path is fixed and valid, with a two-byte character in it. A random text could be
      // invalid UTF-8, and then both writers would refuse the report instead of giving bytes to
      // compare.
      case 5: return install::Vendor{text(), "/Library/Updater \xC3\xA9.app"};
      default: return install::None{};
    }
  }

  Report report() {
    Report r;
    r.id = text();
    // Valid UTF-8 for the same reason, yet with a non-ASCII letter and quotes, so that paths go
    // through escaping too. The names below may hold any of the texts, as they are not checked.
    r.app.path = "/Applications/Caf\xC3\xA9 \"App\".app";
    r.app.file_name = text();
    r.app.name = text();
    r.app.bundle_id = text();
    r.app.version = text();
    r.app.build = maybe();
    r.app.sparkle_feed = maybe();
    if (coin()) {
      r.app.electron_feed = coin() ? app::ElectronFeed{app::GithubFeed{text(), text()}}
                                   : app::ElectronFeed{app::GenericFeed{text()}};
    }
    r.app.from_app_store = coin();
    r.app.minimum_os = maybe();
    r.app.icon_file = maybe();
    r.app.executable = maybe();
    // The count is drawn once, in the loop's first part, giving 0 to 2 entries. The same
    // architecture may appear twice.
    for (std::size_t i = pick(3); i > 0; --i) r.app.archs.push_back(coin() ? arch::Arch::x86_64 : arch::Arch::arm64);
    r.app.sparkle_key = maybe();
    r.app.setapp = coin();
    for (std::size_t i = pick(3); i > 0; --i) r.app.other_copies.push_back("/Users/me/Apps/\xE6\x97\xA5.app");
    r.status = static_cast<Status>(pick(4));
    for (std::size_t i = pick(4); i > 0; --i) r.findings.push_back(finding());
    // Keeps the rule of Report that best is present exactly when there are findings.
    if (!r.findings.empty()) r.best = r.findings.front();
    for (std::size_t i = pick(3); i > 0; --i) r.errors.push_back({static_cast<Source>(pick(5)), text()});
    r.install = install();
    r.homebrew_cask = maybe();
    r.major = coin();
    // Four outcomes for three alternatives: the default leaves the notice absent, about one time
    // in four. The hold below works the same way.
    switch (pick(4)) {
      case 0: r.notice = notice::NeedsMacOs{text()}; break;
      case 1: r.notice = notice::Vendor{text()}; break;
      case 2: r.notice = notice::Setapp{}; break;
      default: break;
    }
    switch (pick(4)) {
      case 0: r.hold = hold::Skipped{text()}; break;
      // The two ends of the range, 0 and 2^64 - 1, where a number writer is most likely to go
      // wrong.
      case 1: r.hold = hold::Snoozed{coin() ? 0 : UINT64_MAX}; break;
      case 2: r.hold = hold::Pinned{pick(100)}; break;
      default: break;
    }
    return r;
  }
};

// The reference side of the comparison. It takes the value straight out of the result, so it is
// meant only for reports whose paths are valid.
std::string dumped(const Report& report) { return dump_compact(to_json(report).value()); }

TEST(ReportText, WritesTheSameBytesAsTheDocument) {
  Maker maker;
  for (int i = 0; i < 2000; ++i) {
    const Report r = maker.report();
    // Stops at the first difference, and the loop index tells which report it was.
    ASSERT_EQ(to_json_text(r).value(), dumped(r)) << "report " << i;
  }
}

TEST(ReportText, EveryTextAndEveryByteAsTheDocument) {
  std::vector<std::string> texts = kTexts;
  // Puts each of the 256 byte values between two ASCII letters. From 0x80 up such a lone byte is
  // never valid UTF-8, so that half tests replacement, while the values below 0x20 test the
  // escaping of control characters.
  for (int b = 0; b < 256; ++b) texts.push_back("a" + std::string(1, static_cast<char>(b)) + "z");
  for (const auto& text : texts) {
    Report r;
    r.app.path = "/Applications/A.app";
    // The same text goes into the id, an error message and a link, places where invalid bytes are
    // replaced and not refused.
    r.id = text;
    r.errors = {{Source::github, text}};
    r.install = install::Website{text};
    ASSERT_EQ(to_json_text(r).value(), dumped(r)) << text;
  }
}

TEST(ReportText, RefusesWhatTheDocumentRefuses) {
  Report bad_path;
  bad_path.app.path = "/Applications/Caf\xE9.app";
  Report bad_copy;
  bad_copy.app.path = "/Applications/A.app";
  // The first copy is valid and the second is not, so a check that looked only at the first would
  // miss it.
  bad_copy.app.other_copies = {"/Users/me/A.app", "/Users/me/\xFF.app"};
  Report bad_vendor;
  bad_vendor.app.path = "/Applications/A.app";
  bad_vendor.install = install::Vendor{"V", "/Library/\xC3.app"};
  // Each report has a single bad path, so each of the three checks has to catch its own case.
  for (const Report* r : {&bad_path, &bad_copy, &bad_vendor}) {
    EXPECT_EQ(to_json_text(*r).error(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(to_json(*r).error(), to_json_text(*r).error());
  }
}

}  // namespace
}  // namespace loam_core::check
