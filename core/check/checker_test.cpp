/*
 * Exercises Checker end to end against scripted web answers. A fake fetcher holds a body or an
 * error for a URL, and the tests compare both the finished Report and the exact requests made. The
 * CheckerTest fixture owns the fake, the environment, the vendor folders and a hand-driven clock,
 * and builds the Checker on first use; later changes to the environment reach it only through
 * refresh. The later tests run many applications over worker threads, limit how many threads can
 * start, and use a real HTTP fetcher against a local server to look for sockets left half closed.
 */
#include "core/check/checker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/fetch/http_fetch.hpp"
#include "core/testing/eventually.hpp"
#include "core/testing/fake_fetch.hpp"
#include "core/testing/scripted_server.hpp"
#include "core/testing/sockets.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/web_server.hpp"

namespace loam_core::check {
namespace {

using sources::Source;
using testing::FakeFetch;
namespace fs = std::filesystem;

// The whole cask list lives at this one address, so counting requests for it shows whether the
// index was shared or downloaded again.
const std::string kCaskUrl = std::string("https://") + LOAM_HOMEBREW_HOST + "/api/cask.json";
// A cask URL or feed address under this prefix tells the checker which repository to ask:
// "maker/foo/releases/..." leads to a request for github_api("maker", "foo").
const std::string kGithubWeb = std::string("https://") + LOAM_GITHUB_WEB_HOST + "/";

// Must equal the address the checker builds, character for character: answers are registered under
// it and request lists are compared as strings.
std::string github_api(const std::string& owner, const std::string& repo) {
  return std::string("https://") + LOAM_GITHUB_API_HOST + "/repos/" + owner + "/" + repo + "/releases/latest";
}
// The order of the query parameters matters, because the tests compare the whole address as text.
std::string appstore_lookup(const std::string& bundle_id, const std::string& country) {
  return std::string("https://") + LOAM_APPSTORE_LOOKUP_HOST + "/lookup?bundleId=" + bundle_id +
         "&country=" + country + "&entity=desktopSoftware";
}

// The path is built from the name and serves as the application's id, so applications in one list
// need different names to be told apart in reports.
app::InstalledApp make_app(const std::string& name, const std::string& bundle_id, const std::string& version) {
  app::InstalledApp app;
  app.path = "/Applications/" + name + ".app";
  app.file_name = name;
  app.name = name;
  app.bundle_id = bundle_id;
  app.version = version;
  return app;
}

// A cask list entry installing `app_name`.app.
std::string cask_json(const std::string& token, const std::string& version, const std::string& app_name,
                      const std::string& url) {
  // The arguments are pasted in without JSON escaping, so they must not contain quotes or
  // backslashes. Token and application name are independent: the cask "acc" below installs
  // Installer.app and is found for that application.
  return R"({"token":")" + token + R"(","version":")" + version + R"(","url":")" + url +
         R"(","homepage":"https://example.com/)" + token + R"(","artifacts":[{"app":[")" + app_name +
         R"(.app"]}]})";
}

std::string appcast(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string xml = R"(<?xml version="1.0"?><rss xmlns:sparkle="http://www.example.org/xml-namespaces/sparkle"><channel>)";
  for (const auto& [version, extra] : items) {
    xml += "<item><sparkle:version>" + version + "</sparkle:version>" + extra +
           R"(<enclosure url="https://dl.example.com/)" + version + R"(.zip"/></item>)";
  }
  return xml + "</channel></rss>";
}

// The release lists no assets, so it offers a tag and a page but no file. A leading "v" in the tag
// is dropped by the checker: "v2.1" is reported as version "2.1".
std::string github_release(const std::string& tag) {
  return R"({"tag_name":")" + tag + R"(","html_url":"https://example.com/release","assets":[]})";
}

// The pointer leads into the report's own findings, so it must not be used after that report is
// assigned again. Null means the source gave no finding.
const Finding* finding_of(const Report& report, Source source) {
  for (const auto& f : report.findings) if (f.source == source) return &f;
  return nullptr;
}

// GoogleTest builds a new fixture for each test, so answers, clock and cached index never carry
// over from one test to the next.
class CheckerTest : public ::testing::Test {
 protected:
  CheckerTest() {
    // Storefronts are asked in this order, so a lookup goes to "de" first and then to "us".
    environment_.storefronts = {"de", "us"};
    environment_.macos = "13.6";
    environment_.arch = arch::Arch::x86_64;
    // An empty list is a valid answer: tests that are not about Homebrew get neither a finding nor
    // an error from it.
    web_.set_body(kCaskUrl, "[]");
    // Both vendor updaters are installed.
    vendor_paths_.adobe = (vendors_ / "Creative Cloud.app").string();
    vendor_paths_.microsoft = (vendors_ / "Microsoft AutoUpdate.app").string();
    // An updater counts as installed as soon as its path exists, so an empty folder is enough.
    fs::create_directories(vendor_paths_.adobe);
    fs::create_directories(vendor_paths_.microsoft);
  }

  // Builds the checker on the first call, so a test can still change environment_ before that.
  // There is no lock around this, so the first call must come before any other thread uses the
  // checker.
  Checker& checker() {
    if (!checker_) {
      // The clock reads now_ as seconds and hands it over as nanoseconds. Adding 3600 to now_
      // therefore moves the checker one hour ahead without waiting.
      checker_.emplace(testing::forward_to(web_), environment_,
                       [this] { return std::chrono::nanoseconds(std::chrono::seconds(now_.load())); },
                       vendor_paths_);
    }
    return *checker_;
  }
  Report check(const app::InstalledApp& app, CheckOptions options = {}) {
    return checker().check_with(app, options);
  }
  // The requests made by `body`, in order.
  template <class F>
  std::vector<std::string> requests_of(F&& body) {
    // Remembers how many requests came earlier, so that only those made by body are returned.
    const auto before = web_.requests().size();
    body();
    // One copy is taken, because both iterators below must belong to the same vector.
    const auto all = web_.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  FakeFetch web_;
  Environment environment_;
  testing::TempDir vendors_;
  VendorPaths vendor_paths_;
  // Seconds on the fake clock. Atomic because the checker may read it from worker threads.
  std::atomic<std::int64_t> now_{1'000'000};
  // Declared last and so destroyed first, while the fake fetcher and the clock value it reaches
  // through `this` still exist.
  std::optional<Checker> checker_;
};

TEST_F(CheckerTest, AsksSourcesInOrderAndGitHubOnlyWithoutOwnFeedFinding) {
  // The download address lies under the GitHub web host. It is the only place that names
  // maker/foo, as neither feed address does.
  web_.set_body(kCaskUrl, "[" + cask_json("foo", "2.0", "Foo", kGithubWeb + "maker/foo/releases/download/v2.0/Foo.dmg") + "]");
  web_.set_body(github_api("maker", "foo"), github_release("v2.1"));
  auto foo = make_app("Foo", "com.maker.foo", "1.0");
  foo.sparkle_feed = "https://feeds.example.com/foo.xml";
  // Only the base address is given; the checker appends latest-mac.yml. No answer is set for that
  // file yet, so the request ends in an error.
  foo.electron_feed = app::GenericFeed{"https://feeds.example.com/foo/"};
  web_.set_error(*foo.sparkle_feed, "https://feeds.example.com/foo.xml: http status: 500");

  // Both own feeds fail: every source is asked, in the fixed order.
  Report report;
  EXPECT_EQ(requests_of([&] { report = check(foo); }),
            (std::vector<std::string>{*foo.sparkle_feed, "https://feeds.example.com/foo/latest-mac.yml",
                                      kCaskUrl, github_api("maker", "foo")}));
  ASSERT_EQ(report.errors.size(), 2u);
  EXPECT_EQ(report.errors[0], (SourceError{Source::sparkle, "https://feeds.example.com/foo.xml: http status: 500"}));
  EXPECT_EQ(report.errors[1].source, Source::electron);
  ASSERT_TRUE(report.best);
  // Both GitHub 2.1 and Homebrew 2.0 are findings here. GitHub wins because its group comes before
  // Homebrew's; the version numbers would not matter.
  EXPECT_EQ(report.best->source, Source::github);
  EXPECT_EQ(report.best->version, "2.1");
  ASSERT_TRUE(finding_of(report, Source::homebrew));
  EXPECT_EQ(report.homebrew_cask, std::nullopt);  // the cask is not installed here

  // A Sparkle finding, even one that is no update, keeps GitHub out; the index is cached.
  web_.set_body(*foo.sparkle_feed, appcast({{"1.0", ""}}));
  EXPECT_EQ(requests_of([&] { report = check(foo); }),
            (std::vector<std::string>{*foo.sparkle_feed, "https://feeds.example.com/foo/latest-mac.yml"}));
  // Homebrew still offers 2.0, but a Sparkle finding belongs to the first group and decides alone.
  // Its 1.0 equals the installed 1.0, so there is no update.
  EXPECT_EQ(report.status, Status::upToDate);
  EXPECT_EQ(finding_of(report, Source::github), nullptr);

  // So does an Electron finding.
  web_.set_error(*foo.sparkle_feed, "down");
  // Electron's 1.5 is newer than the installed 1.0 and beats Homebrew's 2.0, again by group and
  // not by version.
  web_.set_body("https://feeds.example.com/foo/latest-mac.yml", "version: 1.5\npath: Foo-1.5.zip\n");
  report = check(foo);
  EXPECT_EQ(report.best->source, Source::electron);
  EXPECT_EQ(finding_of(report, Source::github), nullptr);
}

TEST_F(CheckerTest, GitHubRepositoryFromCaskUrlElseSparkleFeed) {
  // This download address names no repository, which leaves the Sparkle feed address as the only
  // hint.
  web_.set_body(kCaskUrl, "[" + cask_json("bar", "3.0", "Bar", "https://downloads.example.com/Bar.dmg") + "]");
  web_.set_body(github_api("feeds", "bar"), github_release("3.1"));
  auto bar = make_app("Bar", "com.maker.bar", "3.0");
  bar.sparkle_feed = kGithubWeb + "feeds/bar/releases/latest/download/appcast.xml";
  // The feed's content cannot be parsed, yet its address still names feeds/bar. The Sparkle error
  // and the GitHub finding therefore appear in the same report.
  web_.set_body(*bar.sparkle_feed, "<not xml");

  const Report report = check(bar);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0].source, Source::sparkle);
  EXPECT_TRUE(report.errors[0].message.starts_with("appcast is not valid XML: ")) << report.errors[0].message;
  ASSERT_TRUE(report.best);
  // Homebrew's 3.0 only equals the installed version, while GitHub's 3.1 is a real update from an
  // earlier group.
  EXPECT_EQ(report.best->source, Source::github);
  EXPECT_EQ(web_.count(github_api("feeds", "bar")), 1u);

  // Without a cask or feed that names a repository, GitHub is not asked.
  EXPECT_EQ(requests_of([&] { check(make_app("Baz", "com.maker.baz", "1.0")); }), std::vector<std::string>{});
}

TEST_F(CheckerTest, InstalledCaskIsNamedInTheReport) {
  web_.set_body(kCaskUrl, "[" + cask_json("foo", "2.0", "Foo", "https://downloads.example.com/Foo.dmg") + "]");
  // Set before the first check, because that call builds the checker from environment_. The entry
  // is the cask's token, not the application's name.
  environment_.casks = {"foo"};
  const Report report = check(make_app("Foo", "com.maker.foo", "1.0"));
  EXPECT_EQ(report.homebrew_cask, "foo");
  EXPECT_EQ(report.status, Status::updateAvailable);
  // The installed cask offers 2.0, the same as the best finding, so the update goes through
  // Homebrew instead of a plain download.
  EXPECT_EQ(report.install, Install(install::Homebrew{"foo"}));
}

TEST_F(CheckerTest, AppStoreApplicationsAreAskedOnlyOfTheStore) {
  web_.set_body(kCaskUrl, "[" + cask_json("shop", "9.0", "Shop", kGithubWeb + "maker/shop/x.dmg") + "]");
  // The cask entry, the Sparkle feed and the Microsoft bundle id would each lead elsewhere for
  // another application. Being from the App Store has to override all three.
  auto shop = make_app("Shop", "com.microsoft.shop", "1.0");
  shop.from_app_store = true;
  shop.sparkle_feed = "https://feeds.example.com/shop.xml";
  // An empty result is no error; it sends the checker on to the next storefront.
  web_.set_body(appstore_lookup("com.microsoft.shop", "de"), R"({"results":[]})");
  web_.set_body(appstore_lookup("com.microsoft.shop", "us"),
                R"({"results":[{"bundleId":"com.microsoft.shop","version":"2.0","trackId":42,"minimumOsVersion":"14.0"}]})");

  Report report;
  EXPECT_EQ(requests_of([&] { report = check(shop); }),
            (std::vector<std::string>{appstore_lookup("com.microsoft.shop", "de"),
                                      appstore_lookup("com.microsoft.shop", "us")}));
  ASSERT_EQ(report.findings.size(), 1u);
  EXPECT_EQ(report.best->source, Source::appStore);
  EXPECT_EQ(report.status, Status::updateAvailable);
  // The store update needs a newer macOS than this one.
  EXPECT_EQ(report.notice, Notice(notice::NeedsMacOs{"14.0"}));
  // The lookup does yield a store link, as the second half of this test shows. The macOS notice
  // takes the install route away, since the update could not run here.
  EXPECT_EQ(report.install, Install(install::None{}));

  // On a new enough macOS the store installs it; a store app never goes to a vendor updater.
  environment_.macos = "14.1";
  // The checker already exists, so changing environment_ alone would not reach it.
  checker().refresh(environment_);
  report = check(shop);
  EXPECT_EQ(report.notice, std::nullopt);
  // The link is made from the trackId in the lookup answer, 42.
  EXPECT_EQ(report.install, Install(install::AppStore{"macappstore://" LOAM_APPSTORE_WEB_HOST "/app/id42"}));
}

TEST_F(CheckerTest, VendorUpdaterTakesOverAvailableUpdates) {
  // Neither cask is listed as installed in environment_.casks, so the Homebrew route stays out of
  // all three checks.
  web_.set_body(kCaskUrl, "[" + cask_json("photo", "2.0", "Photo", "https://downloads.example.com/Photo.dmg") + "," +
                              cask_json("acc", "2.0", "Installer", "https://downloads.example.com/Acc.dmg") + "]");
  Report report = check(make_app("Photo", "com.adobe.photo", "1.0"));
  EXPECT_EQ(report.status, Status::updateAvailable);
  EXPECT_EQ(report.notice, Notice(notice::Vendor{"Adobe Creative Cloud"}));
  // Without the vendor rule this would be a direct download of Photo.dmg: the application has no
  // feed of its own and Homebrew's finding has a URL. The updater's path is passed along with its
  // name.
  EXPECT_EQ(report.install, Install(install::Vendor{"Adobe Creative Cloud", vendor_paths_.adobe}));

  // Not an update: nothing to hand over.
  report = check(make_app("Photo", "com.adobe.photo", "2.0"));
  EXPECT_EQ(report.status, Status::upToDate);
  EXPECT_EQ(report.notice, std::nullopt);

  // The Creative Cloud installer itself is updated like any other application.
  report = check(make_app("Installer", "com.adobe.acc.installer", "1.0"));
  EXPECT_EQ(report.notice, std::nullopt);
  EXPECT_EQ(report.install, Install(install::Download{"https://downloads.example.com/Acc.dmg"}));
}

TEST_F(CheckerTest, SetappApplicationsAreNotAsked) {
  auto app = make_app("Tool", "com.maker.tool-setapp", "1.0");
  app.setapp = true;
  // A feed is set so that the test would notice if it were asked. The empty request list shows
  // that the cask index is not fetched either.
  app.sparkle_feed = "https://feeds.example.com/tool.xml";
  Report report;
  EXPECT_TRUE(requests_of([&] { report = check(app); }).empty());
  EXPECT_EQ(report.status, Status::unsupported);
  EXPECT_EQ(report.notice, Notice(notice::Setapp{}));
  EXPECT_TRUE(report.findings.empty());
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(report.install, Install(install::None{}));
}

TEST_F(CheckerTest, RefreshedEnvironmentReachesTheAppcastChoice) {
  auto foo = make_app("Foo", "com.maker.foo", "1.0");
  foo.sparkle_feed = "https://feeds.example.com/foo.xml";
  // When the sole item is ruled out, the feed yields neither a finding nor an error. That makes
  // the application unsupported instead of failed.
  web_.set_body(*foo.sparkle_feed,
                appcast({{"2.0", "<sparkle:minimumSystemVersion>14.0</sparkle:minimumSystemVersion>"}}));

  // On macOS 13.6 the only item is skipped.
  EXPECT_EQ(check(foo).status, Status::unsupported);

  // With the macOS version unknown it is taken, and no notice is given.
  environment_.macos.reset();
  checker().refresh(environment_);
  const Report report = check(foo);
  EXPECT_EQ(report.status, Status::updateAvailable);
  EXPECT_EQ(report.notice, std::nullopt);
}

TEST_F(CheckerTest, MacOsNoticeComparesVersionsByTheVersionRules) {
  auto shop = make_app("Shop", "com.maker.shop", "1.0");
  shop.from_app_store = true;
  // The minimum has three parts while some of the versions below have two, which puts the
  // comparison of unequal lengths to the test.
  web_.set_body(appstore_lookup("com.maker.shop", "de"),
                R"({"results":[{"bundleId":"com.maker.shop","version":"2.0","trackId":7,"minimumOsVersion":"13.6.0"}]})");
  struct Case {
    std::optional<std::string> macos;
    bool notice;
  };
  // 13.5.9 is below 13.6.0, and 13.6 counts as equal to it. 13.10 is above because 10 is greater
  // than 6, and 9.0 is below because 9 is less than 13; comparing as text would get both wrong. An
  // unknown version gives no notice.
  const Case cases[] = {{"13.5.9", true}, {"13.6", false}, {"13.10", false}, {"9.0", true}, {std::nullopt, false}};
  for (const auto& c : cases) {
    environment_.macos = c.macos;
    // The same checker serves all cases, so each macOS version has to be handed over before its
    // check.
    checker().refresh(environment_);
    const Report report = check(shop);
    EXPECT_EQ(report.status, Status::updateAvailable);
    if (c.notice) {
      EXPECT_EQ(report.notice, Notice(notice::NeedsMacOs{"13.6.0"})) << c.macos.value_or("-");
      EXPECT_EQ(report.install, Install(install::None{}));
    } else {
      EXPECT_EQ(report.notice, std::nullopt) << c.macos.value_or("-");
      EXPECT_EQ(report.install, Install(install::AppStore{"macappstore://" LOAM_APPSTORE_WEB_HOST "/app/id7"}));
    }
  }
}

TEST_F(CheckerTest, OptionsReachOnlyTheSparkleChoice) {
  // The installed 3.0 is older than every item in the feed, so each case ends in an update and
  // only the choice of item differs.
  auto foo = make_app("Foo", "com.maker.foo", "3.0");
  foo.sparkle_feed = "https://feeds.example.com/foo.xml";
  web_.set_body(*foo.sparkle_feed,
                appcast({{"3.5", ""}, {"4.0", ""}, {"4.1", "<sparkle:channel>beta</sparkle:channel>"}}));
  struct Case {
    CheckOptions options;
    std::string version;
  };
  // Without options the highest item outside the beta channel wins, 4.0. Pinning to 3 rules out
  // 4.0 and leaves 3.5, and allowing beta brings in 4.1.
  const Case cases[] = {
      {{}, "4.0"},
      {{.pin = 3, .beta = false}, "3.5"},
      {{.pin = std::nullopt, .beta = true}, "4.1"},
  };
  for (const auto& c : cases) {
    const Report report = check(foo, c.options);
    ASSERT_TRUE(report.best);
    EXPECT_EQ(report.best->version, c.version);
    // Even the pinned case reports no hold here; the pin shows only in which item was chosen.
    EXPECT_EQ(report.hold, std::nullopt);
  }
}

TEST_F(CheckerTest, CaskIndexIsFetchedOnceAnHourAndErrorsAreShared) {
  web_.set_error(kCaskUrl, kCaskUrl + ": http status: 503");
  std::vector<app::InstalledApp> apps;
  // These applications have no feeds, so the cask index is their only source and its error is the
  // only one they can report.
  for (int i = 0; i < 20; ++i) apps.push_back(make_app("App" + std::to_string(i), "com.maker.app" + std::to_string(i), "1.0"));

  std::mutex lock;
  std::vector<Report> reports;
  // The report callback runs on up to eight worker threads, so the vector it fills needs the lock.
  checker().check_all(apps, [](const app::InstalledApp&) { return CheckOptions{}; }, 8,
                      [&](Report r) {
                        std::lock_guard guard(lock);
                        reports.push_back(std::move(r));
                      });
  EXPECT_EQ(web_.count(kCaskUrl), 1u);
  ASSERT_EQ(reports.size(), apps.size());
  for (const auto& r : reports) {
    EXPECT_EQ(r.errors, (std::vector<SourceError>{{Source::homebrew, kCaskUrl + ": http status: 503"}}));
    // An error with no finding at all gives failed. With neither, the status would be unsupported.
    EXPECT_EQ(r.status, Status::failed);
  }

  // The error stays for the hour, even after the service recovered.
  web_.set_body(kCaskUrl, "[" + cask_json("app0", "2.0", "App0", "https://downloads.example.com/App0.dmg") + "]");
  // The index was asked for at 1,000,000, and the clock now says 1,003,599: one second short of
  // the hour, so the stored error is still used.
  now_ += 3599;
  EXPECT_EQ(check(apps[0]).status, Status::failed);
  EXPECT_EQ(web_.count(kCaskUrl), 1u);

  // After it, the index is fetched again; an empty list still refreshes it.
  now_ += 1;
  // At 1,003,600 the hour is over. With no applications neither callback may run, so each one
  // fails the test if it is called.
  checker().check_all({}, [](const app::InstalledApp&) -> CheckOptions { ADD_FAILURE(); return {}; }, 8,
                      [](Report) { ADD_FAILURE(); });
  EXPECT_EQ(web_.count(kCaskUrl), 2u);
  EXPECT_EQ(check(apps[0]).status, Status::updateAvailable);
  // The check just before used the index fetched by the empty run and did not ask for it again.
  EXPECT_EQ(web_.count(kCaskUrl), 2u);
}

TEST_F(CheckerTest, ConcurrentChecksDownloadTheIndexOnce) {
  // A slow download: every other check must wait for it rather than start its own.
  web_.set_hook([](const std::string& url) {
    // The delay applies only to the index. It keeps the first download open long enough for the
    // other threads to arrive while it is running.
    if (url == kCaskUrl) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  const auto app = make_app("Foo", "com.maker.foo", "1.0");
  // Called here once, before the threads start, because the fixture builds the checker without a
  // lock.
  Checker& shared = checker();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { shared.check_with(app, {}); });
  // The threads hold references to app and shared, so they must end before these go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(web_.count(kCaskUrl), 1u);
}

TEST_F(CheckerTest, EveryApplicationIsReportedExactlyOnce) {
  std::vector<app::InstalledApp> apps;
  // 37 is not a multiple of 8, so splitting the list into equal shares would leave some
  // applications over.
  for (int i = 0; i < 37; ++i) {
    auto app = make_app("App" + std::to_string(i), "com.maker.app" + std::to_string(i), "1.0");
    app.sparkle_feed = "https://feeds.example.com/" + std::to_string(i) + ".xml";
    // The remainder mixes the outcomes: application 3 is offered 1.0, which is no update,
    // application 4 is offered 1.1 and application 5 is offered 1.2.
    web_.set_body(*app.sparkle_feed, appcast({{"1." + std::to_string(i % 3), ""}}));
    apps.push_back(std::move(app));
  }
  // Zero workers is a valid request too, and must still get every application checked.
  for (std::size_t workers : {0u, 1u, 8u}) {
    std::mutex lock;
    std::map<std::string, int> reported;
    // The options callback also runs on the workers, hence the atomic counter. It has to be asked
    // once per application.
    std::atomic<int> asked{0};
    checker().check_all(
        apps, [&](const app::InstalledApp&) { ++asked; return CheckOptions{}; }, workers,
        [&](Report r) {
          std::lock_guard guard(lock);
          // Counting, instead of just storing the id, is what reveals an application reported
          // twice.
          ++reported[r.id];
        });
    EXPECT_EQ(asked.load(), 37) << workers;
    // Must come before the loop below: looking up a missing id with [] would insert it and change
    // the size.
    ASSERT_EQ(reported.size(), apps.size()) << workers;
    for (const auto& app : apps) EXPECT_EQ(reported[app.id()], 1) << workers << " " << app.id();
  }
}

// A system that gives `threads` threads and then no more: every further start throws as
// std::thread does when the user's threads are all taken.
util::StartThread threads_up_to(std::size_t threads) {
  // The counter is shared, so copies of the returned function draw on the same supply instead of
  // each having its own.
  auto left = std::make_shared<std::atomic<std::size_t>>(threads);
  return [left](std::function<void()> work) {
    // A failed exchange reloads n, so the loop checks again whether a thread is left before
    // retrying. With none left it falls through to the throw. A finished thread is not given back:
    // the number limits starts, not threads running at once.
    for (auto n = left->load(); n > 0;)
      if (left->compare_exchange_weak(n, n - 1)) return std::thread(std::move(work));
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
}

TEST_F(CheckerTest, WorkersThatCannotStartFailTheCheckOnlyWhenNoneRuns) {
  std::vector<app::InstalledApp> apps;
  for (int i = 0; i < 12; ++i) apps.push_back(make_app("App" + std::to_string(i), "com.maker.app" + std::to_string(i), "1.0"));
  // How many threads may start, how many reports must arrive, and the error expected from
  // check_all, if any.
  struct Case {
    std::size_t threads;
    std::size_t reported;
    std::optional<std::string> error;
  };
  // Eight workers are requested each time. With no thread nothing is reported and the call fails;
  // a single thread is enough to work through all 12. The text after the colon is the system's own
  // message for the error thrown by threads_up_to.
  for (const auto& c : {Case{0, 0, "Loam couldn't start a thread: Resource temporarily unavailable"},
                        Case{1, 12, std::nullopt}, Case{3, 12, std::nullopt}}) {
    // The thread starter is a constructor argument, so each case builds its own checker instead of
    // using the fixture's.
    Checker limited(testing::forward_to(web_), environment_, fetch::awake_time, vendor_paths_,
                    threads_up_to(c.threads));
    std::atomic<std::size_t> reported{0};
    const auto done = limited.check_all(
        apps, [](const app::InstalledApp&) { return CheckOptions{}; }, 8, [&](Report) { ++reported; });
    // Reading the count right after the call relies on check_all returning only once its workers
    // are done.
    EXPECT_EQ(reported.load(), c.reported) << c.threads;
    if (c.error) {
      EXPECT_EQ(done, fail(*c.error)) << c.threads;
    } else {
      // GoogleTest evaluates the streamed message only on failure, so error() is not called on a
      // successful result.
      EXPECT_TRUE(done) << c.threads << " " << done.error();
    }
  }
}

// Loopback addresses go to the web fetcher, everything else to the fake.
class Routed : public fetch::Fetch {
 public:
  // Keeps references only: both fetchers must outlive this object.
  Routed(fetch::Fetch& web, fetch::Fetch& fixed) : web_(web), fixed_(fixed) {}
  Result<std::string> get(const std::string& url) override {
    // The colon is part of the prefix because the local server's addresses carry a port.
    return url.starts_with("https://127.0.0.1:") ? web_.get(url) : fixed_.get(url);
  }
  // Only the web fetcher is told, since the fake opens no connections.
  void close_idle_connections() override { web_.close_idle_connections(); }

 private:
  fetch::Fetch& web_;
  fetch::Fetch& fixed_;
};

TEST_F(CheckerTest, LeavesNoConnectionHalfClosedAfterChecks) {
  // The server closes each connection after its answer without announcing it: the fetcher
  // learns of it only from the socket.
  std::atomic<std::size_t> closed{0};
  const std::string feed = appcast({{"2.0", ""}});
  // Content-Length lets the fetcher know where the answer ends without waiting for the close. With
  // no word of the close in the header, it has reason to keep the connection for reuse.
  testing::ScriptedServer server([&](testing::ScriptedServer::Peer& peer) {
    if (peer.read_head()) {
      peer.send(testing::http_head(200, "Content-Length: " + std::to_string(feed.size()) + "\r\n") + feed);
    }
    peer.close();
    // Counted after the close, so the number never runs ahead of the connections really closed.
    ++closed;
  });
  // Declared before the checker, which reaches it by reference through Routed, and therefore
  // destroyed after it.
  fetch::HttpFetch http(testing::trusting());
  std::vector<app::InstalledApp> apps;
  for (int i = 0; i < 24; ++i) {
    auto app = make_app("App" + std::to_string(i), "com.maker.app" + std::to_string(i), "1.0");
    app.sparkle_feed = server.url("/feed/" + std::to_string(i) + ".xml");
    apps.push_back(std::move(app));
  }
  Checker checker(std::make_unique<Routed>(http, web_), environment_, fetch::awake_time, vendor_paths_);
  // Later rounds start with whatever connections the earlier ones left, including those the server
  // has since closed.
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> updates{0};
    checker.check_all(
        apps, [](const app::InstalledApp&) { return CheckOptions{}; }, 8,
        [&](Report r) { updates += r.status == Status::updateAvailable; });
    EXPECT_EQ(updates.load(), 24) << round;
  }
  // Every connection has been closed by the server by now.
  ASSERT_TRUE(testing::eventually([&] { return closed.load() >= server.connections(); }));
  // The fetcher and the checker are still alive here, so their destructors cannot have tidied up
  // the sockets being counted.
  EXPECT_EQ(testing::half_closed_sockets(), 0u);
}

}  // namespace
}  // namespace loam_core::check
