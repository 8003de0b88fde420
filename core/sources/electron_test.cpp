/*
 * Tests the Electron feed source against a FakeFetch that holds set replies and records requests.
 * The folder feed tests cover address joining, the reading of latest-mac.yml and replies that
 * offer nothing. The GitHub test runs check three times on one fake, so its request counts add up
 * from step to step.
 */
#include "core/sources/electron.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/fake_fetch.hpp"

namespace loam_core::sources::electron {
namespace {

// The build stays unset, so the comparison rests on the version texts.
app::InstalledApp installed(std::string version = "1.0") {
  app::InstalledApp app;
  app.path = "/Applications/Chat.app";
  app.file_name = app.name = "Chat";
  app.bundle_id = "com.example.chat";
  app.version = std::move(version);
  return app;
}

TEST(ElectronFeed, JoinsFeedFolderAndPath) {
  struct Case {
    std::string feed;
    std::string path_line;
    std::string fetched;
    std::optional<std::string> download;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"https://u.test/feed", "path: Chat-1.2.zip", "https://u.test/feed/latest-mac.yml",
       "https://u.test/feed/Chat-1.2.zip"},
      {"https://u.test/feed///", "path: Chat-1.2.zip", "https://u.test/feed/latest-mac.yml",
       "https://u.test/feed/Chat-1.2.zip"},
      {"http://u.test/feed/", "path: 'sub/Chat.dmg'", "http://u.test/feed/latest-mac.yml",
       "http://u.test/feed/sub/Chat.dmg"},
      {"https://u.test/feed", "path: https://cdn.test/Chat.zip", "https://u.test/feed/latest-mac.yml",
       "https://cdn.test/Chat.zip"},
      {"https://u.test/feed", "path: http://cdn.test/Chat.zip", "https://u.test/feed/latest-mac.yml",
       "https://u.test/feed/http://cdn.test/Chat.zip"},
      {"https://u.test/feed", "path: HTTPS://cdn.test/Chat.zip",
       "https://u.test/feed/latest-mac.yml", "https://u.test/feed/HTTPS://cdn.test/Chat.zip"},
      // Only a nested files list: no download.
      {"https://u.test/feed", "files:\n  - url: Chat.zip", "https://u.test/feed/latest-mac.yml",
       none},
  };
  for (const auto& c : cases) {
    testing::FakeFetch fetch;
    // The reply is set under the expected address alone, so a wrongly joined address would not
    // find it.
    fetch.set_body(c.fetched, "version: 1.2.0\n" + c.path_line + "\n");
    const auto result = check(installed(), app::GenericFeed{c.feed}, fetch);
    ASSERT_TRUE(result.has_value()) << c.feed << " " << result.error();
    ASSERT_TRUE(result->has_value()) << c.feed;
    EXPECT_EQ((*result)->download_url, c.download) << c.feed << " " << c.path_line;
    EXPECT_EQ(fetch.requests(), std::vector<std::string>{c.fetched});
  }
}

TEST(ElectronFeed, ReadsLatestMacYml) {
  // Covers a quoted value before a Windows line ending, indented lines that must not count as
  // top-level keys, and a repeated "version", where the first one, 1.2.3, wins over 9.9.9.
  const auto finding = parse(
      "version: '1.2.3'\r\n"
      "files:\n"
      "  - url: Chat-1.2.3-mac.zip\n"
      "    sha512: abc\n"
      "path: Chat-1.2.3-mac.zip\n"
      "releaseDate: '2024-03-01T12:00:00.000Z'\n"
      "releaseNotes: |\n"
      "  Fixed things.\n"
      "version: 9.9.9\n",
      "https://u.test/feed", installed("1.2.2"));
  ASSERT_TRUE(finding.has_value());
  Finding want;
  want.source = Source::electron;
  want.version = "1.2.3";
  want.is_update = true;
  want.download_url = "https://u.test/feed/Chat-1.2.3-mac.zip";
  want.date = "2024-03-01T12:00:00.000Z";
  want.release_notes = "|";  // a YAML block gives only its marker
  EXPECT_EQ(*finding, want);
  // The same version still gives a finding, with is_update false.
  EXPECT_FALSE(parse("version: 1.2.2\n", "https://u.test", installed("1.2.2"))->is_update);
}

TEST(ElectronFeed, NoVersionNoFinding) {
  // An indented, empty or commented-out "version" doesn't count as one, and neither does a reply
  // that isn't a feed at all.
  for (const char* reply : {"", "<html><body>Not found</body></html>", "  version: 1.0\n",
                            "version:\npath: a.zip\n", "# version: 1.0\n"}) {
    EXPECT_EQ(parse(reply, "https://u.test", installed()), std::nullopt) << reply;
  }
  testing::FakeFetch fetch;
  // The error is compared in full to show that check adds nothing to it.
  fetch.set_error("https://u.test/latest-mac.yml", "https://u.test/latest-mac.yml: http status: 404");
  EXPECT_EQ(check(installed(), app::GenericFeed{"https://u.test"}, fetch).error(),
            "https://u.test/latest-mac.yml: http status: 404");
}

TEST(ElectronFeed, GithubFeedReadsTheLatestRelease) {
  const std::string url = "https://" LOAM_GITHUB_API_HOST "/repos/acme/chat/releases/latest";
  // The doubled braces make "assets" an array of objects. Both files have the same kind, so the
  // architecture in the name separates them.
  nlohmann::json release = {
      {"tag_name", "v2.0.0"},
      {"prerelease", true},
      {"assets", {{{"browser_download_url", "https://dl.test/Chat-2.0.0-arm64.dmg"}},
                  {{"browser_download_url", "https://dl.test/Chat-2.0.0-x64.dmg"}}}}};
  testing::FakeFetch fetch;
  fetch.set_body(url, release.dump());
  // Typed as the variant so the same feed serves both calls below.
  const app::ElectronFeed feed = app::GithubFeed{"acme", "chat"};
  // A pre-release: no finding, and nothing else is asked.
  const auto pre = check(installed(), feed, fetch);
  ASSERT_TRUE(pre.has_value());
  EXPECT_FALSE(pre->has_value());
  EXPECT_EQ(fetch.requests(), std::vector<std::string>{url});

  release["prerelease"] = false;
  // Replaces the earlier answer for the same address; the release is now final and gives a
  // finding.
  fetch.set_body(url, release.dump());
  const auto found = check(installed(), feed, fetch);
  ASSERT_TRUE(found.has_value() && found->has_value());
  // The finding keeps the Electron source although the GitHub reader made it.
  EXPECT_EQ((*found)->source, Source::electron);
  EXPECT_EQ((*found)->version, "2.0.0");
  EXPECT_EQ((*found)->download_url, "https://dl.test/Chat-2.0.0-x64.dmg");  // for Intel

  // Names from the bundle that GitHub would not allow never reach the API.
  const auto refused = check(installed(), app::GithubFeed{"acme", "../../user"}, fetch);
  EXPECT_EQ(refused.error(), "not a GitHub repository: acme/../../user");
  // Two requests came from the calls before; the refused name was turned away before fetching and
  // added none.
  EXPECT_EQ(fetch.total(), 2U);
}

}  // namespace
}  // namespace loam_core::sources::electron
