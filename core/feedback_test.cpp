/*
 * Checks the launch decision, the two posted JSON bodies and the reading of a report without
 * touching the network. FakeFetch takes the place of the web service: it records the address and
 * body of each post and can be told to fail an address. The tests compare whole bodies and whole
 * structs, so a changed key order or an extra field shows up as a failure.
 */
#include "core/feedback.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/fake_fetch.hpp"

namespace loam_core::feedback {
namespace {

using loam_core::testing::FakeFetch;
using settings::State;

TEST(Feedback, LaunchEventTable) {
  constexpr const char* kRunning = "1.3.0";
  struct Case {
    bool install_counted;
    std::optional<std::uint64_t> last_check;
    std::optional<std::string> last_version;
    std::optional<UsageEvent> answer;
    bool counted_after;
    std::optional<std::string> version_after;
  };
  const auto none = std::nullopt;
  const auto install = UsageEvent::install, update = UsageEvent::update;
  // Columns one to three are the state before the call, the fourth is the answer, the last two are
  // the fields expected afterwards. The first row's result is the second row's input, so install
  // is answered again until install_counted is set elsewhere. An update answer leaves last_version
  // alone: 1.2.0 stays 1.2.0.
  const Case cases[] = {
      // A fresh state, also after an install ping that failed.
      {false, none, none, install, false, "1.3.0"},
      {false, none, "1.3.0", install, false, "1.3.0"},
      {false, none, "9.0", install, false, "1.3.0"},
      // An existing user's state.
      {false, 100, none, update, true, none},
      {false, 100, "1.3.0", none, true, "1.3.0"},
      {false, 100, "1.2.0", update, true, "1.2.0"},
      {false, 100, "1.4.0", none, true, "1.3.0"},
      {true, none, none, update, true, none},
      {true, 100, "1.3.0", none, true, "1.3.0"},
      {true, none, "1.2.0", update, true, "1.2.0"},
      {true, 100, "1.4.0", none, true, "1.3.0"},
      // Equal in order but not byte for byte: not newer, so recorded without a ping.
      {true, 100, "1.3", none, true, "1.3.0"},
  };
  for (const auto& c : cases) {
    State state;
    state.install_counted = c.install_counted;
    state.last_check = c.last_check;
    state.last_version = c.last_version;
    // Copied before the call with just two fields replaced, so last_check is expected to stay as
    // it was.
    State expected = state;
    expected.install_counted = c.counted_after;
    expected.last_version = c.version_after;
    const auto row = ::testing::Message() << c.install_counted << " " << c.last_check.has_value()
                                          << " " << c.last_version.value_or("-");
    EXPECT_EQ(launch_event(state, kRunning), c.answer) << row;
    EXPECT_EQ(state, expected) << row;
  }
}

TEST(Feedback, PingBody) {
  FakeFetch post;
  EXPECT_TRUE(send_event(post, UsageEvent::install, "0.3.3"));
  post.set_post_error(kPingUrl, "http status: 500");
  EXPECT_FALSE(send_event(post, UsageEvent::update, "0.4.0"));
  using Post = std::pair<std::string, std::string>;
  // The refused update ping is listed too: a post is recorded whether or not it succeeds.
  EXPECT_EQ(post.posts(), (std::vector<Post>{
                              {"https://" LOAM_MAKER_HOST "/api/ping", R"({"loam":"0.3.3","event":"install"})"},
                              {"https://" LOAM_MAKER_HOST "/api/ping", R"({"loam":"0.4.0","event":"update"})"},
                          }));
}

TEST(Feedback, ReportBodyAndRefusals) {
  FakeFetch post;
  WrongVersion report;
  // The spaces must survive into the body; blankness is tested without trimming what is sent.
  report.app = "  Foo ";
  report.bundle_id = "com.foo";
  report.found = "2.0 (build 7)";
  // Both values must be overwritten by send_report, and an unknown macOS version must give an
  // empty text, not this one.
  report.loam = "from the page";
  report.macos = "from the page";
  ASSERT_TRUE(send_report(post, report, "0.3.3", std::nullopt));
  report.note = "github: 1.9 · sparkle: \"timeout\"";
  ASSERT_TRUE(send_report(post, report, "0.3.3", "12.6"));
  ASSERT_EQ(post.posts().size(), 2u);
  EXPECT_EQ(post.posts()[0].first, "https://" LOAM_MAKER_HOST "/api/report");
  EXPECT_EQ(post.posts()[0].second,
            R"j({"app":"  Foo ","bundleId":"com.foo","installed":"","found":"2.0 (build 7)",)j"
            R"("source":"","url":"","note":"","loam":"0.3.3","macos":""})");
  EXPECT_EQ(post.posts()[1].second,
            R"j({"app":"  Foo ","bundleId":"com.foo","installed":"","found":"2.0 (build 7)",)j"
            R"("source":"","url":"","note":"github: 1.9 · sparkle: \"timeout\"","loam":"0.3.3",)"
            R"("macos":"12.6"})");

  // The last text is a tab, a no-break space and an ideographic space in UTF-8, so blank means
  // more than ASCII spaces.
  for (const char* blank : {"", "   ", "\t\xC2\xA0\xE3\x80\x80"}) {
    report.app = blank;
    EXPECT_EQ(send_report(post, report, "0.3.3", "12.6"), fail("The report has no app"));
  }
  // Still the two earlier posts: a blank app is refused before anything is sent.
  EXPECT_EQ(post.posts().size(), 2u);

  report.app = "Foo";
  post.set_post_error(kReportUrl, "https://" LOAM_MAKER_HOST "/api/report: http status: 503");
  EXPECT_EQ(send_report(post, report, "0.3.3", "12.6"),
            fail("https://" LOAM_MAKER_HOST "/api/report: http status: 503"));
}

TEST(Feedback, ReadWrongVersion) {
  auto read = [](const char* text) {
    auto value = settings::json::parse(text);
    EXPECT_TRUE(value) << text;
    return read_wrong_version(*value);
  };
  WrongVersion expected;
  expected.app = "Foo";
  expected.bundle_id = "com.foo";
  // Object members are matched by key in whatever order and unknown keys are skipped; array
  // elements are matched by position.
  EXPECT_EQ(read(R"({"bundleId": "com.foo", "app": "Foo", "extra": 5})"), expected);
  EXPECT_EQ(read(R"(["Foo", "com.foo"])"), expected);
  // Reading accepts a report without an app; send_report is what refuses it.
  EXPECT_EQ(read(R"({})"), WrongVersion{});
  // A null is an error, unlike a member left out.
  EXPECT_EQ(read(R"({"app": null})").error(), "invalid type: null, expected a string");
  EXPECT_EQ(read(R"(["1","2","3","4","5","6","7","8","9","10"])").error(),
            "invalid length 10, expected struct WrongVersion with 9 elements");
  EXPECT_EQ(read(R"("Foo")").error(), "invalid type: string \"Foo\", expected struct WrongVersion");
}

}  // namespace
}  // namespace loam_core::feedback
