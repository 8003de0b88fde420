/*
 * Tests how App Store lookup replies become findings and how the storefronts are walked. The
 * percent_encode and parse tests work on plain text, while the check tests register replies in a
 * FakeFetch under the exact lookup address and then read back which addresses were requested. The
 * helpers installed, lookup, page and reply_for build the matching application, address, page link
 * and reply, so a changed bundle id or track id has to stay the same across them. Table-driven
 * cases print their input or label on failure.
 */
#include "core/sources/appstore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/fake_fetch.hpp"
#include "core/util/text.hpp"

namespace loam_core::sources::appstore {
namespace {

// The defaults match the bundle id in the replies below, and version 2.0 is the baseline that
// offered versions are compared with.
app::InstalledApp installed(std::string bundle_id = "com.example.notes", std::string version = "2.0") {
  app::InstalledApp app;
  app.name = "Notes Pro";
  app.bundle_id = std::move(bundle_id);
  app.version = std::move(version);
  app.from_app_store = true;
  return app;
}

// Joins its arguments unescaped, so a caller passes text that is already percent-encoded. The
// parameter order matters because requests are compared as whole strings.
std::string lookup(const std::string& bundle_id, const std::string& country) {
  return std::string("https://") + LOAM_APPSTORE_LOOKUP_HOST + "/lookup?bundleId=" + bundle_id +
         "&country=" + country + "&entity=desktopSoftware";
}

// The link expected when "trackId" is usable; the id is appended as decimal text.
std::string page(const std::string& id) { return std::string("macappstore://") + LOAM_APPSTORE_WEB_HOST + "/app/id" + id; }

// A reply as the lookup service writes it, with one result.
std::string reply_for(const std::string& bundle_id, const std::string& version) {
  // The raw literals close and reopen around the two arguments, which go in unescaped and so must
  // hold no quotes or backslashes. The track id is fixed, so a match from this reply has the page
  // link page("409183694").
  return R"({"resultCount":1,"results":[{"kind":"mac-software","bundleId":")" + bundle_id +
         R"(","version":")" + version + R"(","trackId":409183694}]})";
}

TEST(AppStorePercentEncode, EscapesEveryReservedByte) {
  struct Case {
    std::string text, encoded;
  };
  // Letters outside ASCII are escaped byte by byte: "é" is the two UTF-8 bytes C3 A9 and becomes
  // "%C3%A9". The last case passes its length of 3, since a string built from the bare literal
  // would end at the zero byte.
  const Case cases[] = {
      {"", ""},
      {"com.Example-app_2~x", "com.Example-app_2~x"},
      {"a b+c", "a%20b%2Bc"},
      {"/?&=#%", "%2F%3F%26%3D%23%25"},
      {"caf\u00e9", "caf%C3%A9"},
      {"\u65e5\u672c", "%E6%97%A5%E6%9C%AC"},
      {"\U0001F600", "%F0%9F%98%80"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
}

TEST(AppStoreParse, ReadsTheMatchingResult) {
  // The text entry and the other bundle id are passed over. The third entry matches once its
  // padded id is trimmed, and it wins over the later 3.0 because the first match decides.
  const std::string reply = R"({"resultCount":3,"results":[
    "not an object",
    {"bundleId":"com.example.other","version":"9.0"},
    {"bundleId":" com.example.notes ","version":" 2.1 ",
     "releaseNotes":"What\u2019s new:\n\u2022 Sync &amp; share\n\n\n\u2022 Fixes",
     "trackId":409183694,"trackViewUrl":"https://apps.example.com/app/notes/id409183694",
     "minimumOsVersion":"12.0","currentVersionReleaseDate":"2024-04-01T10:00:00Z"},
    {"bundleId":"com.example.notes","version":"3.0"}]})";
  const auto found = parse(reply, installed());
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  // The whole struct is compared, so fields left unset here, such as the build and download
  // address, must be absent from the finding too.
  Finding want;
  want.source = Source::appStore;
  want.version = "2.1";
  want.is_update = true;
  // "&amp;" is decoded, and the run of three line breaks shrinks to two, which leaves one blank
  // line.
  want.release_notes = "What\u2019s new:\n\u2022 Sync & share\n\n\u2022 Fixes";
  // The link is built from the track id even though the reply also has a "trackViewUrl".
  want.page_url = page("409183694");
  want.minimum_os = "12.0";
  want.date = "2024-04-01T10:00:00Z";
  EXPECT_EQ(**found, want);
}

TEST(AppStoreParse, PageLinkFromTrackId) {
  struct Case {
    const char* track;  // the JSON text of "trackId", or nullptr when missing
    std::optional<std::string> page;
  };
  // Sent as "trackViewUrl" in each table case, and expected when the track id can't be used.
  const std::string fallback = "https://apps.example.com/app/id7";
  // The id counts when JSON reads it as an unsigned integer, zero included; 18446744073709551615
  // is the largest 64-bit value. "7.0" and "1e3" are floating-point to the reader, even though
  // their values are whole, so they fall back like negative, quoted and null ids.
  const Case cases[] = {
      {"409183694", page("409183694")},
      {"0", page("0")},
      {"18446744073709551615", page("18446744073709551615")},
      {"7.0", fallback},
      {"1e3", fallback},
      {"-5", fallback},
      {"\"409183694\"", fallback},
      {"null", fallback},
      {nullptr, fallback},
  };
  for (const Case& c : cases) {
    // The comma belongs to the optional piece, so the reply stays valid JSON when "trackId" is
    // left out.
    const std::string track = c.track ? std::string(R"("trackId":)") + c.track + "," : "";
    const std::string reply = R"({"results":[{"bundleId":"com.example.notes","version":"2.0",)" + track +
                              R"("trackViewUrl":")" + fallback + R"("}]})";
    const auto found = parse(reply, installed());
    ASSERT_TRUE(found.has_value() && found->has_value()) << reply;
    EXPECT_EQ((*found)->page_url, c.page) << reply;
  }
  // With a negative id and no "trackViewUrl" there is nothing to link to, yet the finding itself
  // remains.
  const auto bare = parse(R"({"results":[{"bundleId":"com.example.notes","version":"2.0","trackId":-1}]})", installed());
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  EXPECT_EQ((*bare)->page_url, std::nullopt);
}

TEST(AppStoreParse, NoFinding) {
  // These are valid JSON, so they must give an empty success and not an error, even the service's
  // own error message. The bundle id is compared case-sensitively, and a result whose version is
  // missing, not a string or blank is no offer.
  const char* replies[] = {
      R"({"resultCount":0,"results":[]})",
      R"({"results":{}})",
      R"({"errorMessage":"Invalid value(s) for key(s): [country]"})",
      R"([1,2])",
      R"({"results":[{"bundleId":"COM.EXAMPLE.NOTES","version":"3.0"}]})",
      R"({"results":[{"bundleId":"com.example.notes"}]})",
      R"({"results":[{"bundleId":"com.example.notes","version":3}]})",
      R"({"results":[{"bundleId":"com.example.notes","version":"  "}]})",
  };
  for (const char* reply : replies) {
    const auto found = parse(reply, installed());
    ASSERT_TRUE(found.has_value()) << reply;
    EXPECT_EQ(*found, std::nullopt) << reply;
  }
}

TEST(AppStoreParse, NotesAndVerdictCorners) {
  // An equal version still gives a finding, just not an update. Notes made of markup and spaces
  // have no text left and become absent.
  const auto same = parse(
      R"({"results":[{"bundleId":"com.example.notes","version":"2.0","releaseNotes":"<p> </p><br>"}]})", installed());
  ASSERT_TRUE(same.has_value() && same->has_value());
  EXPECT_FALSE((*same)->is_update);
  EXPECT_EQ((*same)->release_notes, std::nullopt);
  EXPECT_EQ((*same)->build, std::nullopt);
  EXPECT_EQ((*same)->download_url, std::nullopt);

  // Notes of the wrong type are dropped without losing the finding; 2.0.1 is still newer than 2.0.
  const auto number_notes =
      parse(R"({"results":[{"bundleId":"com.example.notes","version":"2.0.1","releaseNotes":5}]})", installed());
  ASSERT_TRUE(number_notes.has_value() && number_notes->has_value());
  EXPECT_TRUE((*number_notes)->is_update);
  EXPECT_EQ((*number_notes)->release_notes, std::nullopt);
}

TEST(AppStoreParse, ReplyThatIsNotJson) {
  // Empty text, a web page, cut-off JSON, and a string holding the byte FF, which is not valid
  // UTF-8.
  for (const char* reply : {"", "<html>Service Unavailable</html>", "{\"results\":[", "{\"a\":\"\xff\"}"}) {
    const auto found = parse(reply, installed());
    ASSERT_FALSE(found.has_value()) << reply;
    EXPECT_TRUE(found.error().starts_with("App Store reply is not JSON: ")) << found.error();
    // The JSON library puts a bracketed tag before its messages, which must not reach the error
    // text.
    EXPECT_EQ(found.error().find("[json.exception"), std::string::npos) << found.error();
    // The message must be valid UTF-8 even when the reply was not.
    EXPECT_TRUE(util::is_utf8(found.error())) << found.error();
  }
}

TEST(AppStoreCheck, EscapesTheLookup) {
  testing::FakeFetch web;
  const auto app = installed("com.example.caf\u00e9 app");
  // The space shows that the country is escaped as well as the bundle id.
  const std::vector<std::string> storefronts{"d e"};
  const auto found = check(app, storefronts, web);
  EXPECT_EQ(web.requests(), std::vector<std::string>{lookup("com.example.caf%C3%A9%20app", "d%20e")});
  ASSERT_FALSE(found.has_value());
  // No answer was set for this address, so the fake's own error comes back, and check must hand it
  // on unchanged.
  EXPECT_EQ(found.error(), "http status: 404");
}

// What one storefront answers.
struct Answer {
  // For kNoMatch and kNotJson the detail is unused.
  enum Kind { kMatch, kNoMatch, kNotJson, kFetchError } kind;
  std::string detail;  // the version offered or the fetch error
};

struct StorefrontCase {
  const char* what;
  std::vector<Answer> answers;  // for "de", then "us"
  std::size_t asked;            // storefronts asked
  std::string result;           // "version 2.1", "error …" or "none"
};

TEST(AppStoreCheck, StorefrontLoop) {
  // A match ends the loop. Otherwise the latest failure is kept, and a storefront that answers
  // without a match doesn't clear it: "de: timeout" followed by an empty "us" still reports the
  // timeout.
  const StorefrontCase cases[] = {
      {"first store matches, second never asked", {{Answer::kMatch, "2.1"}, {Answer::kMatch, "9.9"}}, 1,
       "version 2.1"},
      {"empty first store leads to the second", {{Answer::kNoMatch, ""}, {Answer::kMatch, "2.2"}}, 2,
       "version 2.2"},
      {"a match after a failure wins", {{Answer::kFetchError, "de: timeout"}, {Answer::kMatch, "2.3"}}, 2,
       "version 2.3"},
      {"failure first, no match second: the failure", {{Answer::kFetchError, "de: timeout"}, {Answer::kNoMatch, ""}},
       2, "error de: timeout"},
      {"no match first, failure second: the failure", {{Answer::kNoMatch, ""}, {Answer::kFetchError, "us: reset"}},
       2, "error us: reset"},
      {"two failures: the last", {{Answer::kFetchError, "de: timeout"}, {Answer::kFetchError, "us: reset"}}, 2,
       "error us: reset"},
      {"a reply that is not JSON is a failure", {{Answer::kNotJson, ""}, {Answer::kNoMatch, ""}}, 2,
       "error App Store reply is not JSON"},
      {"a later reply that is not JSON replaces a fetch error",
       {{Answer::kFetchError, "de: timeout"}, {Answer::kNotJson, ""}}, 2, "error App Store reply is not JSON"},
      {"no match anywhere", {{Answer::kNoMatch, ""}, {Answer::kNoMatch, ""}}, 2, "none"},
      {"no storefronts", {}, 0, "none"},
  };
  // Indexed by the answer's position, so a case may have at most two answers.
  const char* countries[] = {"de", "us"};
  for (const StorefrontCase& c : cases) {
    testing::FakeFetch web;
    std::vector<std::string> storefronts;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      const std::string url = lookup("com.example.notes", countries[i]);
      storefronts.emplace_back(countries[i]);
      const Answer& a = c.answers[i];
      switch (a.kind) {
        case Answer::kMatch: web.set_body(url, reply_for("com.example.notes", a.detail)); break;
        // A well-formed reply for another application, so the bundle id comparison is what rejects
        // it.
        case Answer::kNoMatch: web.set_body(url, reply_for("com.example.other", "1.0")); break;
        case Answer::kNotJson: web.set_body(url, "<html>busy</html>"); break;
        case Answer::kFetchError: web.set_error(url, a.detail); break;
      }
    }
    const auto found = check(installed(), storefronts, web);
    std::string result = "none";
    if (!found) {
      result = "error " + found.error();
      // The parser's details follow this prefix; cutting them off keeps the table free of the
      // library's wording.
      if (result.starts_with("error App Store reply is not JSON")) result = "error App Store reply is not JSON";
    } else if (*found) {
      result = "version " + (*found)->version;
      EXPECT_EQ((*found)->page_url, page("409183694")) << c.what;
    }
    EXPECT_EQ(result, c.result) << c.what;
    // The result alone would not show a needless request after a match; the request count does.
    EXPECT_EQ(web.total(), c.asked) << c.what;
  }
}

}  // namespace
}  // namespace loam_core::sources::appstore
