/*
 * Checks decide and vendor_updater directly, without any fetching. Most tests are tables: a row
 * describes the findings and the application, the loop builds both and compares a part of the
 * resulting report, and the row's label or input is printed on failure. The vendor test works on a
 * temporary folder, because there the answer depends on what exists on disk.
 */
#include "core/check/decide.hpp"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.hpp"

namespace loam_core::check {
namespace {

// is_update is set by hand and not worked out from the versions, so a row can combine a high
// version with "no update" to test the two rules apart.
Finding finding(Source source, std::string version, bool is_update, std::optional<std::string> download = std::nullopt,
                std::optional<std::string> page = std::nullopt, std::optional<std::string> signature = std::nullopt) {
  Finding f;
  f.source = source;
  f.version = std::move(version);
  f.is_update = is_update;
  f.download_url = std::move(download);
  f.page_url = std::move(page);
  f.signature = std::move(signature);
  return f;
}

// Has no feed, no key and no store flag. Such an application may take the website and Homebrew
// download routes, which are closed to one with its own feed.
app::InstalledApp make_app(std::string version = "1.0") {
  app::InstalledApp a;
  a.path = "/Applications/Foo.app";
  a.file_name = a.name = "Foo";
  a.bundle_id = "com.example.foo";
  a.version = std::move(version);
  return a;
}

// Short names that keep the table rows below readable.
constexpr auto sparkle = Source::sparkle;
constexpr auto electron = Source::electron;
constexpr auto appStore = Source::appStore;
constexpr auto github = Source::github;
constexpr auto homebrew = Source::homebrew;

TEST(Decide, BestFindingAndOrder) {
  struct Case {
    const char* what;
    std::vector<Finding> findings;
    std::size_t best;                  // index into `findings` as given
    std::vector<Source> sorted;        // sources after sorting
  };
  // The groups in the labels are numbered as in decide.cpp: 0 for Sparkle, Electron and the App
  // Store, 1 for GitHub, 2 for Homebrew. In the row with 1.9 and 1.10 the second wins because 10
  // is greater than 9; compared as text it would lose.
  const Case cases[] = {
      {"group 1 beats group 2", {finding(github, "2.0", true), finding(homebrew, "3.0", true)}, 0, {github, homebrew}},
      {"sorted by rank", {finding(homebrew, "2.0", true), finding(sparkle, "1.5", true)}, 1, {sparkle, homebrew}},
      {"update beats a higher version", {finding(sparkle, "1.2", false), finding(electron, "1.1", true)}, 1,
       {sparkle, electron}},
      {"equal version and rank: the later wins", {finding(sparkle, "2.0", true), finding(electron, "2.0", true)}, 1,
       {sparkle, electron}},
      {"Sparkle beats the App Store at an equal version",
       {finding(sparkle, "2.0", true), finding(appStore, "2.0", true)}, 0, {sparkle, appStore}},
      {"App Store listed after Sparkle even when added first",
       {finding(appStore, "2.0", true), finding(sparkle, "2.0", true)}, 1, {sparkle, appStore}},
      {"higher version wins in the group", {finding(sparkle, "1.9", true), finding(appStore, "1.10", true)}, 1,
       {sparkle, appStore}},
      {"lower version loses", {finding(electron, "3.0", false), finding(appStore, "2.5", false)}, 0,
       {electron, appStore}},
      {"homebrew alone", {finding(homebrew, "1.0", false)}, 0, {homebrew}},
  };
  for (const auto& c : cases) {
    // The findings are passed as a copy, so c.findings keeps the order in which the row lists them
    // and c.best can still index it.
    const auto report = decide(make_app(), c.findings, {}, std::nullopt);
    ASSERT_TRUE(report.best) << c.what;
    // Compares the whole finding, not just its source, so a mix-up between two similar findings
    // would show.
    EXPECT_EQ(*report.best, c.findings[c.best]) << c.what;
    std::vector<Source> sorted;
    for (const auto& f : report.findings) sorted.push_back(f.source);
    EXPECT_EQ(sorted, c.sorted) << c.what;
    EXPECT_EQ(report.status, c.findings[c.best].is_update ? Status::updateAvailable : Status::upToDate) << c.what;
  }
}

TEST(Decide, NoFindings) {
  // An error with no finding means failed. The errors and the cask name must still reach the
  // report, as nothing else explains the outcome.
  const auto failed = decide(make_app(), {}, {{github, "boom"}}, "foo");
  EXPECT_EQ(failed.status, Status::failed);
  EXPECT_EQ(failed.install, Install(install::None{}));
  EXPECT_FALSE(failed.best);
  EXPECT_EQ(failed.errors, (std::vector<SourceError>{{github, "boom"}}));
  EXPECT_EQ(failed.homebrew_cask, "foo");
  // The id is the path of the application, not its bundle id.
  EXPECT_EQ(failed.id, "/Applications/Foo.app");
  EXPECT_EQ(failed.app, make_app());

  // No finding and no error: nobody could be asked or nobody knew the application, which is not a
  // failure.
  const auto unsupported = decide(make_app(), {}, {}, std::nullopt);
  EXPECT_EQ(unsupported.status, Status::unsupported);
  EXPECT_FALSE(unsupported.major);
  EXPECT_FALSE(unsupported.notice);
  EXPECT_FALSE(unsupported.hold);
}

TEST(Decide, InstallRoute) {
  const std::string dl = "https://example.com/Foo.zip";
  const std::string page = "https://example.com/foo";
  // The defaults describe an application outside the store with no feed, key or cask, so a row
  // names only what differs. Designated initializers must follow the order in which the fields are
  // declared.
  struct Case {
    const char* what;
    std::vector<Finding> findings;
    Install want;
    bool from_app_store = false;
    std::optional<std::string> sparkle_feed = std::nullopt;
    bool electron_feed = false;
    std::optional<std::string> sparkle_key = std::nullopt;
    std::optional<std::string> cask = std::nullopt;
  };
  // The rows follow the order of the checks in install_route, where the first match wins: store,
  // installed cask, unverifiable plain-HTTP feed, direct download, then the fallbacks. The second
  // row sets a cask as well, to show that a store application never reaches the Homebrew route.
  const Case cases[] = {
      {.what = "App Store app with a page",
       .findings = {finding(appStore, "2.0", true, dl, page)},
       .want = install::AppStore{page},
       .from_app_store = true},
      {.what = "App Store app without a page",
       .findings = {finding(appStore, "2.0", true, dl)},
       .want = install::None{},
       .from_app_store = true,
       .cask = "foo"},
      {.what = "installed cask as new as the best",
       .findings = {finding(github, "2.0", true, dl), finding(homebrew, "2.0", true)},
       .want = install::Homebrew{"foo"},
       .cask = "foo"},
      {.what = "installed cask behind the best",
       .findings = {finding(github, "2.0", true, dl), finding(homebrew, "1.9", true)},
       .want = install::Download{dl},
       .cask = "foo"},
      {.what = "cask finding without an installed cask",
       .findings = {finding(homebrew, "2.0", true, dl)},
       .want = install::Download{dl}},
      {.what = "plain-HTTP feed, signature but no key",
       .findings = {finding(sparkle, "2.0", true, dl, std::nullopt, "sig")},
       .want = install::OpenApp{},
       .sparkle_feed = "http://example.com/appcast.xml"},
      {.what = "plain-HTTP feed, signature and key",
       .findings = {finding(sparkle, "2.0", true, dl, std::nullopt, "sig")},
       .want = install::Download{dl},
       .sparkle_feed = "http://example.com/appcast.xml",
       .sparkle_key = "key"},
      {.what = "plain-HTTP feed, key but no signature",
       .findings = {finding(sparkle, "2.0", true, dl)},
       .want = install::OpenApp{},
       .sparkle_feed = "http://example.com/appcast.xml",
       .sparkle_key = "key"},
      {.what = "secure feed",
       .findings = {finding(sparkle, "2.0", true, dl, std::nullopt, "sig")},
       .want = install::Download{dl},
       .sparkle_feed = "https://example.com/appcast.xml"},
      {.what = "scheme in capitals is not plain HTTP",
       .findings = {finding(sparkle, "2.0", true, dl)},
       .want = install::Download{dl},
       .sparkle_feed = "HTTP://example.com/appcast.xml"},
      {.what = "Electron download", .findings = {finding(electron, "2.0", true, dl)}, .want = install::Download{dl},
       .electron_feed = true},
      {.what = "App Store link is not downloaded",
       .findings = {finding(appStore, "2.0", true, dl, page)},
       .want = install::OpenApp{},
       .sparkle_feed = "https://example.com/appcast.xml"},
      {.what = "no own feed, App Store offer with a page",
       .findings = {finding(appStore, "2.0", true, dl, page)},
       .want = install::Website{page}},
      {.what = "no own feed, GitHub page only",
       .findings = {finding(github, "2.0", true, std::nullopt, page)},
       .want = install::Website{page}},
      {.what = "no own feed, nothing to go on",
       .findings = {finding(github, "2.0", true)},
       .want = install::OpenApp{}},
      {.what = "own feed, Sparkle without a download",
       .findings = {finding(sparkle, "2.0", true, std::nullopt, page)},
       .want = install::OpenApp{},
       .sparkle_feed = "https://example.com/appcast.xml"},
  };
  for (const auto& c : cases) {
    auto a = make_app();
    a.from_app_store = c.from_app_store;
    a.sparkle_feed = c.sparkle_feed;
    // The feed's contents are arbitrary, since decide only looks at whether one is set.
    if (c.electron_feed) a.electron_feed = app::GithubFeed{"acme", "foo"};
    a.sparkle_key = c.sparkle_key;
    EXPECT_EQ(decide(a, c.findings, {}, c.cask).install, c.want) << c.what;
  }
}

TEST(Decide, MajorUpdate) {
  // Installed version, offered version, whether it is an update, and the expected flag. 49 to 50
  // is still major, while 50 to 51 is not, because the rule stops at an installed major of 50. A
  // leading "v" is skipped, so v3.1 to v4.0 compares 3 with 4. "beta" and the empty version have
  // no major and give false.
  const std::tuple<const char*, const char*, bool, bool> cases[] = {
      {"1.9", "2.0", true, true},     {"49.1", "50.0", true, true},  {"50.1", "51.0", true, false},
      {"1.9", "2.0", false, false},   {"beta", "2.0", true, false},  {"2.0", "2.5", true, false},
      {"v3.1", "v4.0", true, true}, {"2.0", "", true, false},
  };
  for (const auto& [installed, offered, is_update, want] : cases) {
    // A single finding is always the best one, so the flag depends on this row alone.
    const auto report = decide(make_app(installed), {finding(sparkle, offered, is_update)}, {}, std::nullopt);
    EXPECT_EQ(report.major, want) << installed << " -> " << offered;
  }
}

TEST(VendorUpdater, KnownVendors) {
  testing::TempDir tmp;
  // Filled in by position: Adobe first, then Microsoft, as the struct declares them.
  const VendorPaths paths{(tmp / "Creative Cloud.app").native(), (tmp / "Microsoft AutoUpdate.app").native()};
  std::filesystem::create_directories(paths.adobe);
  std::filesystem::create_symlink(tmp / "missing", paths.microsoft);  // a dangling link counts as absent
  const VendorUpdater adobe{"Adobe Creative Cloud", paths.adobe};

  // The second column says whether the application comes from the App Store. Adobe's updater is
  // expected in both cases. Microsoft's is absent here only because its link still leads nowhere,
  // and "com.Adobe" fails because case matters.
  const std::tuple<const char*, bool, std::optional<VendorUpdater>> cases[] = {
      {"com.adobe.Photoshop", false, adobe},
      {"com.adobe.Photoshop", true, adobe},
      {"com.adobe.acc.installer", false, std::nullopt},
      {"com.Adobe.Photoshop", false, std::nullopt},
      {"com.microsoft.Word", false, std::nullopt},
      {"com.example.foo", false, std::nullopt},
  };
  for (const auto& [id, store, want] : cases) {
    auto a = make_app();
    a.bundle_id = id;
    a.from_app_store = store;
    EXPECT_EQ(vendor_updater(a, paths), want) << id;
  }

  // Creating the target makes the existing link resolve. The path itself is unchanged, so the
  // different answer comes from the disk alone.
  std::filesystem::create_directories(tmp / "missing");
  auto word = make_app();
  word.bundle_id = "com.microsoft.Word";
  EXPECT_EQ(vendor_updater(word, paths), (VendorUpdater{"Microsoft AutoUpdate", paths.microsoft}));
  // The updater is installed by now, so only the store flag can be the reason for the empty
  // result.
  word.from_app_store = true;
  EXPECT_EQ(vendor_updater(word, paths), std::nullopt);
  // Pins the default location, which the rest of this test replaces with temporary paths and would
  // not notice changing.
  EXPECT_EQ(VendorPaths{}.microsoft, "/Library/Application Support/Microsoft/MAU2.0/Microsoft AutoUpdate.app");
}

}  // namespace
}  // namespace loam_core::check
