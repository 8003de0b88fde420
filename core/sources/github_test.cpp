/*
 * Checks how a GitHub release becomes an update finding, with canned replies in place of the
 * network. The tests follow the steps of a check: a web address is split into owner and name, the
 * latest release is fetched, its JSON is read into a finding, and one asset is picked as the
 * download. Results have two layers, so the assertions keep them apart: an error means the reply
 * could not be obtained or read, while a value holding no finding means the release offers nothing
 * usable. The tests share no mutable state, since the two helpers build fresh values on each call.
 */
#include "core/sources/github.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/fake_fetch.hpp"

namespace loam_core::sources::github {
namespace {

using arch::Arch;
using nlohmann::json;

// Both host macros must expand to string literals, because they are joined to their neighbours at
// compile time.
constexpr std::string_view kApi = "https://" LOAM_GITHUB_API_HOST "/repos/";
// A std::string rather than a view, so that the tables below can append paths with a plain +.
const std::string kWeb = "https://" LOAM_GITHUB_WEB_HOST "/";

// The default version 1.0 is below the 2.0 that release() offers, so a test that changes neither
// gets an update.
app::InstalledApp installed(std::string version = "1.0",
                            std::optional<std::string> build = std::nullopt) {
  app::InstalledApp app;
  app.path = "/Applications/Tool.app";
  app.file_name = app.name = "Tool";
  app.bundle_id = "com.example.tool";
  app.version = std::move(version);
  app.build = std::move(build);
  return app;
}

// A minimal usable reply with `fields` laid over it. The merge works on top-level keys: a key
// already present, such as tag_name, is replaced, and a new one, such as draft, is added.
std::string release(json fields) {
  json reply = {{"tag_name", "v2.0"}, {"html_url", "https://example.test/r/2.0"}};
  reply.update(fields);
  return reply.dump();
}

// A path after the name is dropped, and repeated ".git" endings and a closing slash are stripped,
// so "tool.git.git/" gives "tool". A name that is nothing but ".git" is left empty and gives no
// repository. Scheme and host must match in lower case.
TEST(GithubRepo, FromUrl) {
  struct Case {
    std::string url;
    std::optional<Repo> want;
  };
  const std::optional<Repo> none;
  const Case cases[] = {
      {kWeb + "owner/tool", Repo{"owner", "tool"}},
      {"http://" LOAM_GITHUB_WEB_HOST "/owner/tool", Repo{"owner", "tool"}},
      {kWeb + "owner/tool/releases/download/v1/Tool.dmg", Repo{"owner", "tool"}},
      {kWeb + "owner/tool.git", Repo{"owner", "tool"}},
      {kWeb + "owner/tool.git.git/", Repo{"owner", "tool"}},
      {kWeb + "Own-er_1/my.tool-2_x", Repo{"Own-er_1", "my.tool-2_x"}},
      {kWeb + "owner/", none},
      {kWeb + "owner", none},
      {kWeb + "/tool", none},
      {kWeb + "owner/.git", none},
      {"https://GITHUB.COM/owner/tool", none},
      {"https://www." LOAM_GITHUB_WEB_HOST "/owner/tool", none},
      {"HTTPS://" LOAM_GITHUB_WEB_HOST "/owner/tool", none},
      {"ftp://" LOAM_GITHUB_WEB_HOST "/owner/tool", none},
      {"https://" LOAM_GITHUB_WEB_HOST ".evil.test/owner/tool", none},
      // Only names GitHub allows, so nothing can steer the API path elsewhere.
      {kWeb + "owner/tool?tab=readme", none},
      {kWeb + "owner/tool#top", none},
      {kWeb + "../tool", none},
      {kWeb + "owner/..", none},
      {kWeb + "./tool", none},
      {kWeb + "owner/%2e%2e", none},
      {kWeb + "own er/tool", none},
      {kWeb + "owner/t\xc3\xb6ol", none},
  };
  for (const auto& c : cases) EXPECT_EQ(repo_from_url(c.url), c.want) << c.url;
}

TEST(GithubRepo, RefusedNamesAreNeverFetched) {
  testing::FakeFetch fetch;
  // The first element is spelled as a std::pair because it fixes the element type; the bare braces
  // after it cannot be deduced on their own.
  for (const auto& [owner, name] : {std::pair{"..", "x"}, {"a", ".."}, {"a", "b?c"},
                                    {"a/b", "c"}, {"", "x"}, {"a", ""}, {"a", "b/../../users"}}) {
    const auto result = check(installed(), owner, name, fetch, Arch::x86_64);
    ASSERT_FALSE(result.has_value()) << owner << "/" << name;
    EXPECT_EQ(result.error(), std::string("not a GitHub repository: ") + owner + "/" + name);
  }
  // The error alone would not show when the refusal happens; a count of zero proves that it comes
  // before any request.
  EXPECT_EQ(fetch.total(), 0U);
}

TEST(GithubCheck, AsksTheLatestReleaseAndPassesFetchErrorsOn) {
  testing::FakeFetch fetch;
  const std::string url = std::string(kApi) + "owner/tool/releases/latest";
  fetch.set_body(url, release({{"body", "  notes\n"}, {"published_at", "2024-05-01T10:00:00Z"}}));
  const auto found = check(installed("1.0"), "owner", "tool", fetch, Arch::x86_64);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  // The whole finding is compared, so a field not set here must keep its default. The reply lists
  // no assets, for example, so download_url has to stay absent.
  Finding want;
  want.source = Source::github;
  want.version = "2.0";
  want.is_update = true;
  want.release_notes = "notes";
  want.release_notes_url = want.page_url = "https://example.test/r/2.0";
  want.date = "2024-05-01T10:00:00Z";
  EXPECT_EQ(**found, want);
  // Compared before the second check below, which asks the same address again and would add to the
  // list.
  EXPECT_EQ(fetch.requests(), std::vector<std::string>{url});

  fetch.set_error(url, url + ": http status: 404");
  EXPECT_EQ(check(installed(), "owner", "tool", fetch, Arch::x86_64).error(),
            url + ": http status: 404");
}

// A release is held back just when one of these flags is the JSON value true. Text, numbers and
// null count as not set, so the release is still reported.
TEST(GithubParse, DraftsAndPreReleasesGiveNoFinding) {
  struct Case {
    json fields;
    bool found;
  };
  const Case cases[] = {
      {{{"draft", true}}, false},
      {{{"prerelease", true}}, false},
      {{{"draft", false}, {"prerelease", false}}, true},
      {{{"prerelease", "true"}}, true},  // a text, not the JSON value
      {{{"draft", 1}}, true},
      {{{"prerelease", nullptr}}, true},
  };
  for (const auto& c : cases) {
    const auto result = parse_for(release(c.fields), installed(), Source::github, Arch::x86_64);
    ASSERT_TRUE(result.has_value()) << c.fields;
    EXPECT_EQ(result->has_value(), c.found) << c.fields;
  }
}

// The version begins at the first digit of the tag, so "build10b" gives "10b", and a tag without
// digits or of another type gives no finding. "v1.0" equals the installed version: it is still a
// finding, but not an update.
TEST(GithubParse, VersionFromTheTag) {
  struct Case {
    json tag;
    std::optional<std::string> version;
    bool is_update;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"Version-1.2", "1.2", true},
      {"1.2", "1.2", true},
      {"Version 1.2 (build 7)", "1.2", true},
      {"release-2.4.1", "2.4.1", true},
      {"v1.0", "1.0", false},
      {"build10b", "10b", true},
      {"latest", none, false},
      {"", none, false},
      {12, none, false},
      {nullptr, none, false},
  };
  for (const auto& c : cases) {
    const auto result =
        parse_for(release({{"tag_name", c.tag}}), installed("1.0"), Source::github, Arch::x86_64);
    ASSERT_TRUE(result.has_value()) << c.tag;
    ASSERT_EQ(result->has_value(), c.version.has_value()) << c.tag;
    // Without a finding there is nothing to dereference below.
    if (!c.version) continue;
    EXPECT_EQ((*result)->version, *c.version) << c.tag;
    EXPECT_EQ((*result)->is_update, c.is_update) << c.tag;
    // A build number in the tag is not taken over: "Version 1.2 (build 7)" gives version 1.2 and
    // no build.
    EXPECT_EQ((*result)->build, std::nullopt);
  }
}

TEST(GithubParse, FieldsAndErrors) {
  // Uses Source::electron, unlike the other tests, so that the check on `source` below shows the
  // caller's value being passed through.
  const auto read = [](std::string_view reply) {
    return parse_for(reply, installed(), Source::electron, Arch::x86_64);
  };
  // Notes stay as written, only trimmed; blank notes are none.
  EXPECT_EQ((*read(release({{"body", "\n **Bold** <b>x</b>\u3000"}})))->release_notes,
            "**Bold** <b>x</b>");
  EXPECT_EQ((*read(release({{"body", " \n\t "}})))->release_notes, std::nullopt);
  EXPECT_EQ((*read(release({{"body", 5}})))->release_notes, std::nullopt);
  // Other texts are trimmed too; a blank one is absent, so no page or download at "".
  const auto spaced = *read(release({{"html_url", " https://example.test/r \n"},
                                     {"published_at", " 2024-01-02T03:04:05Z"},
                                     {"assets", {{{"browser_download_url", " https://example.test/A.dmg "}}}}}));
  // One html_url fills both the page and the release notes address.
  EXPECT_EQ(spaced->page_url, "https://example.test/r");
  EXPECT_EQ(spaced->release_notes_url, "https://example.test/r");
  EXPECT_EQ(spaced->date, "2024-01-02T03:04:05Z");
  EXPECT_EQ(spaced->download_url, "https://example.test/A.dmg");
  const auto blank = *read(release({{"html_url", " "}, {"published_at", ""},
                                    {"assets", {{{"browser_download_url", "\t"}}}}}));
  EXPECT_EQ(blank->page_url, std::nullopt);
  EXPECT_EQ(blank->date, std::nullopt);
  EXPECT_EQ(blank->download_url, std::nullopt);
  // The blank tag is trimmed away, which leaves no version and therefore no finding, though the
  // reply itself is valid.
  EXPECT_FALSE((*read(release({{"tag_name", " "}}))).has_value());
  const auto plain = *read(release({{"html_url", 3}, {"published_at", 9}}));
  EXPECT_EQ(plain->source, Source::electron);
  EXPECT_EQ(plain->page_url, std::nullopt);
  EXPECT_EQ(plain->release_notes_url, std::nullopt);
  EXPECT_EQ(plain->date, std::nullopt);
  // Not an object: no keys, so no tag and no finding.
  const auto array = read("[1, 2]");
  ASSERT_TRUE(array.has_value());
  EXPECT_FALSE(array->has_value());
  // Empty text, a web page, an object cut short, and a complete object followed by stray text: the
  // last shows that the whole reply must be JSON, not just its beginning.
  for (const char* bad : {"", "<html>rate limited</html>", "{\"tag_name\": \"1.0\"", "{} x"}) {
    const auto result = read(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_TRUE(result.error().starts_with("GitHub reply is not JSON: ")) << result.error();
  }
}

// Order matters in these lists because equal candidates go to the later one. The universal build
// is therefore tried both before and after the x64 one: winning from either place shows that it
// ranks higher and does not win by position.
TEST(GithubAssets, ChoiceForThisMac) {
  struct Case {
    std::vector<std::string> names;
    Arch host;
    std::optional<std::string> chosen;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      // The mac word counts before the kind.
      {{"App-1.0-win64.zip", "App-1.0-mac.zip", "App-1.0.dmg"}, Arch::x86_64, "App-1.0-mac.zip"},
      {{"App-arm64.dmg", "App-x64.dmg"}, Arch::x86_64, "App-x64.dmg"},
      {{"App-x64.dmg", "App-arm64.dmg"}, Arch::arm64, "App-arm64.dmg"},
      {{"App-universal.dmg", "App-arm64.dmg", "App-x64.dmg"}, Arch::x86_64, "App-universal.dmg"},
      {{"App-arm64.dmg", "App-x64.dmg", "App-universal.dmg"}, Arch::x86_64, "App-universal.dmg"},
      // Kind: disk image, then zip, then installer package.
      {{"App.pkg", "App.dmg", "App.zip"}, Arch::x86_64, "App.dmg"},
      {{"App.pkg", "App.zip"}, Arch::x86_64, "App.zip"},
      // Equal in everything: the later one.
      {{"First.dmg", "Second.dmg"}, Arch::x86_64, "Second.dmg"},
      // Refused kinds and platforms; whole tokens only.
      {{"App.dmg.blockmap", "App.tar.gz", "App.exe", "App.AppImage", "App.dmg?raw=1"},
       Arch::x86_64, none},
      {{"App-linux.zip", "App_win32.zip", "App.Windows.pkg"}, Arch::x86_64, none},
      {{"Winter-darwinian.dmg"}, Arch::x86_64, "Winter-darwinian.dmg"},
      {{"App-1.0.DMG", "App-1.0.Zip"}, Arch::x86_64, "App-1.0.DMG"},
      {{"APP-MACOS.ZIP", "App.dmg"}, Arch::x86_64, "APP-MACOS.ZIP"},
      {{}, Arch::x86_64, none},
  };
  for (const auto& c : cases) {
    // Made an array explicitly so that the case with no names sends an empty list rather than
    // null.
    json assets = json::array();
    for (const auto& name : c.names) {
      assets.push_back({{"name", name},
                        {"browser_download_url", "https://example.test/dl/" + name}});
    }
    const auto result = parse_for(release({{"assets", assets}}), installed(), Source::github, c.host);
    ASSERT_TRUE(result.has_value() && result->has_value());
    const auto want = c.chosen ? std::optional("https://example.test/dl/" + *c.chosen) : none;
    EXPECT_EQ((*result)->download_url, want) << json(c.names);
  }
}

TEST(GithubAssets, SkipsElementsWithoutAUrlText) {
  // Unusable elements are passed over without failing the reply. The last one has no name either,
  // so its address alone is enough to be chosen.
  const json assets = {1, "x", nullptr, {{"name", "A.dmg"}}, {{"browser_download_url", 7}},
                       {{"browser_download_url", "https://example.test/A.zip"}}};
  const auto result =
      parse_for(release({{"assets", assets}}), installed(), Source::github, Arch::x86_64);
  EXPECT_EQ((*result)->download_url, "https://example.test/A.zip");
  // Assets of the wrong type cost the download address, not the finding.
  EXPECT_EQ((*parse_for(release({{"assets", "A.dmg"}}), installed(), Source::github,
                        Arch::x86_64))->download_url,
            std::nullopt);
}

TEST(GithubAssets, Classify) {
  // The values are the architecture score, whether a mac word was found, the rank of the kind (3
  // disk image, 2 zip, 1 installer package) and the address. Here "arm64_mac" does not count as an
  // arm64 token, so the score is the 1 of a name without architecture, yet the mac word is still
  // found.
  EXPECT_EQ(classify_asset(Arch::x86_64, "https://h/d/Tool-2.0-arm64_mac.DMG"),
            (AssetChoice{1, true, 3, "https://h/d/Tool-2.0-arm64_mac.DMG"}));  // "_" joins for build_of
  // "aarch64" counts as arm64, so it matches this host and scores 2.
  EXPECT_EQ(classify_asset(Arch::arm64, "Tool-aarch64.pkg"),
            (AssetChoice{2, false, 1, "Tool-aarch64.pkg"}));
  // The architecture is judged from the file name only.
  EXPECT_EQ(classify_asset(Arch::x86_64, "https://h/arm64/Tool.zip"),
            (AssetChoice{1, false, 2, "https://h/arm64/Tool.zip"}));
  // Platform words are likewise looked for in the file name: a "win" directory does not get the
  // asset refused.
  EXPECT_EQ(classify_asset(Arch::x86_64, "https://h/win/Tool.zip")->score, 1);
  // "x86_64" is recognised despite its underscore, and "osx" counts as a mac word.
  EXPECT_EQ(classify_asset(Arch::x86_64, "Tool-osx-x86_64.zip"),
            (AssetChoice{2, true, 2, "Tool-osx-x86_64.zip"}));
}

}  // namespace
}  // namespace loam_core::sources::github
