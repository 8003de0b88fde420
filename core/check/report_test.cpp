/*
 * Pins the JSON form of a report as literal text, so a renamed key, a changed order or a null that
 * turns into an empty string fails a test. Whole reports go through to_json_text, while the
 * install, notice, hold and status forms are checked one alternative at a time through to_json.
 * The last two tests separate the texts that make a report fail, which are paths, from those that
 * are repaired on output.
 */
#include "core/check/report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace loam_core::check {
namespace {

// Sets five fields and leaves the rest at their defaults, which the expected text below shows as
// null, false or an empty array.
app::InstalledApp sample_app(std::string path) {
  app::InstalledApp app;
  app.path = path;
  app.file_name = "Foo";
  app.name = "Foo";
  app.bundle_id = "com.example.foo";
  app.version = "1.0";
  return app;
}

// The path is part of this text, so it matches only sample_app("/Applications/Foo.app").
constexpr const char* kSampleAppJson =
    R"({"path":"/Applications/Foo.app","fileName":"Foo","name":"Foo","bundleId":"com.example.foo",)"
    R"("version":"1.0","build":null,"sparkleFeed":null,"electronFeed":null,"fromAppStore":false,)"
    R"("minimumOs":null,"iconFile":null,"executable":null,"archs":[],"sparkleKey":null,"setapp":false,)"
    R"("otherCopies":[]})";

// Apart from the id and the application all members keep their defaults, so this also pins those:
// status unsupported, install none, and null for each absent optional.
TEST(ReportJson, EmptyReport) {
  Report r;
  r.id = "/Applications/Foo.app";
  r.app = sample_app("/Applications/Foo.app");
  EXPECT_EQ(to_json_text(r).value(),
            std::string(R"({"id":"/Applications/Foo.app","app":)") + kSampleAppJson +
                R"(,"status":"unsupported","best":null,"findings":[],"errors":[],"install":{"kind":"none"},)"
                R"("homebrewCask":null,"major":false,"notice":null,"hold":null})");
}

// Fills the optional members of the report, and pairs a finding with all its fields set with one
// that has only a source and a version, so both the text and the null form of each optional field
// appear.
TEST(ReportJson, FullReport) {
  Finding sparkle;
  sparkle.source = Source::sparkle;
  sparkle.version = "2.0";
  sparkle.build = "";  // an empty text stays a text
  sparkle.is_update = true;
  // The quotes and the line break must come out escaped. The expected text is a raw string, so its
  // backslashes are the very bytes of the JSON.
  sparkle.release_notes = "Fixes \"quotes\"\nand lines";
  sparkle.release_notes_url = "https://example.com/notes";
  sparkle.download_url = "https://example.com/Foo-2.0.zip";
  sparkle.page_url = "https://example.com";
  sparkle.minimum_os = "12.0";
  sparkle.date = "Mon, 01 Jan 2024 00:00:00 +0000";
  sparkle.cask = "foo";
  sparkle.signature = "c2ln";
  Finding brew;
  brew.source = Source::homebrew;
  brew.version = "2.0";

  Report r;
  r.id = "/Applications/Foo.app";
  r.app = sample_app("/Applications/Foo.app");
  r.status = Status::updateAvailable;
  r.best = sparkle;
  // The best finding is repeated in the list, so its object is expected twice in the output.
  r.findings = {sparkle, brew};
  r.errors = {{Source::github, "https://api.github.com/x: 404"}};
  r.install = install::Vendor{"Microsoft AutoUpdate", "/Library/MAU.app"};
  r.homebrew_cask = "foo";
  r.major = true;
  r.notice = notice::Vendor{"Microsoft AutoUpdate"};
  r.hold = hold::Snoozed{1700000000};

  const std::string sparkle_json =
      R"({"source":"sparkle","version":"2.0","build":"","isUpdate":true,"releaseNotes":"Fixes \"quotes\"\nand lines",)"
      R"("releaseNotesUrl":"https://example.com/notes","downloadUrl":"https://example.com/Foo-2.0.zip",)"
      R"("pageUrl":"https://example.com","minimumOs":"12.0","date":"Mon, 01 Jan 2024 00:00:00 +0000",)"
      R"("cask":"foo","signature":"c2ln"})";
  const std::string brew_json =
      R"({"source":"homebrew","version":"2.0","build":null,"isUpdate":false,"releaseNotes":null,)"
      R"("releaseNotesUrl":null,"downloadUrl":null,"pageUrl":null,"minimumOs":null,"date":null,"cask":null,)"
      R"("signature":null})";
  EXPECT_EQ(to_json_text(r).value(),
            std::string(R"({"id":"/Applications/Foo.app","app":)") + kSampleAppJson +
                R"(,"status":"updateAvailable","best":)" + sparkle_json + R"(,"findings":[)" + sparkle_json + "," +
                brew_json + R"(],"errors":[{"source":"github","message":"https://api.github.com/x: 404"}],)"
                R"("install":{"kind":"vendor","name":"Microsoft AutoUpdate","path":"/Library/MAU.app"},)"
                R"("homebrewCask":"foo","major":true,"notice":{"kind":"vendor","name":"Microsoft AutoUpdate"},)"
                R"("hold":{"kind":"snoozed","until":1700000000}})");

  // The defaulted comparison goes through each member, so this shows that a copy carries over the
  // nested variants and optionals as well.
  const Report copy = r;
  EXPECT_EQ(copy, r);
}

TEST(ReportJson, TaggedVariants) {
  // One entry for each alternative of Install, so a kind name that slips out of step with the
  // variant's order shows up here.
  const std::pair<Install, const char*> installs[] = {
      {install::Homebrew{"foo"}, R"({"kind":"homebrew","cask":"foo"})"},
      {install::AppStore{"https://apps.test/x"}, R"({"kind":"appStore","url":"https://apps.test/x"})"},
      {install::Download{"https://x.test/a.dmg"}, R"({"kind":"download","url":"https://x.test/a.dmg"})"},
      {install::OpenApp{}, R"({"kind":"openApp"})"},
      {install::Website{"https://x.test"}, R"({"kind":"website","url":"https://x.test"})"},
      {install::Vendor{"V", "/A.app"}, R"({"kind":"vendor","name":"V","path":"/A.app"})"},
      {install::None{}, R"({"kind":"none"})"},
  };
  for (const auto& [value, want] : installs) EXPECT_EQ(dump_compact(to_json(value).value()), want);
  // The byte 0xFF never occurs in UTF-8. The escape ends at the dot, which is not a hex digit.
  EXPECT_EQ(to_json(Install{install::Vendor{"V", "/\xFF.app"}}).error(), "path contains invalid UTF-8 characters");

  const std::pair<Notice, const char*> notices[] = {
      {notice::NeedsMacOs{"14.0"}, R"({"kind":"needsMacOs","version":"14.0"})"},
      {notice::Vendor{"Adobe Creative Cloud"}, R"({"kind":"vendor","name":"Adobe Creative Cloud"})"},
      {notice::Setapp{}, R"({"kind":"setapp"})"},
  };
  for (const auto& [value, want] : notices) EXPECT_EQ(dump_compact(to_json(value)), want);

  // The snooze time is the largest 64-bit value, 2^64 - 1, which a detour through a signed integer
  // or a double would change.
  const std::pair<Hold, const char*> holds[] = {
      {hold::Skipped{"2.0"}, R"({"kind":"skipped","version":"2.0"})"},
      {hold::Snoozed{18446744073709551615ull}, R"({"kind":"snoozed","until":18446744073709551615})"},
      {hold::Pinned{3}, R"({"kind":"pinned","major":3})"},
  };
  for (const auto& [value, want] : holds) EXPECT_EQ(dump_compact(to_json(value)), want);

  const std::pair<Status, const char*> statuses[] = {
      {Status::updateAvailable, "updateAvailable"}, {Status::upToDate, "upToDate"},
      {Status::unsupported, "unsupported"}, {Status::failed, "failed"}};
  for (const auto& [value, want] : statuses) EXPECT_EQ(to_json(value), want);
}

TEST(ReportJson, PathThatIsNotUtf8FailsWhole) {
  Report r;
  // 0xE9 opens a three-byte sequence in UTF-8, but a dot follows instead of a continuation byte,
  // so the path is invalid.
  r.app = sample_app("/Applications/Caf\xE9.app");
  r.id = r.app.id();
  // The id is text made from the path, with U+FFFD (EF BF BD) in place of the bad byte. It is
  // valid by itself, so the failures below come from the path.
  EXPECT_EQ(r.id, "/Applications/Caf\xEF\xBF\xBD.app");
  EXPECT_EQ(to_json_text(r).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(to_json(r).error(), "path contains invalid UTF-8 characters");
}

TEST(ReportJson, OtherTextsThatAreNotUtf8NeverThrow) {
  Report r;
  r.app = sample_app("/Applications/Foo.app");
  r.id = "/Applications/Foo.app";
  // An error message is no path, so its bad byte is replaced and the report still succeeds.
  r.errors = {{Source::sparkle, "bad \xFF byte"}};
  const auto text = to_json_text(r);
  // Must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

}  // namespace
}  // namespace loam_core::check
