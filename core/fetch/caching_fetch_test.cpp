/*
 * Tests which answers CachingFetch keeps and for how long. FakeFetch counts the requests that get
 * through to it, and the clock is a plain member the tests move by hand, so an hour passes without
 * waiting.
 */
#include "core/fetch/caching_fetch.hpp"

#include <gtest/gtest.h>

#include "core/testing/fake_fetch.hpp"

namespace loam_core::fetch {
namespace {

using namespace std::chrono_literals;

const std::string kGithub = std::string("https://") + LOAM_GITHUB_API_HOST + "/repos/o/r/releases/latest";
const std::string kLookup =
    std::string("https://") + LOAM_APPSTORE_LOOKUP_HOST + "/lookup?bundleId=a.b&country=us";

class CachingFetchTest : public ::testing::Test {
 protected:
  testing::FakeFetch inner;
  // Starts well above zero, leaving room to step back ten hours.
  std::chrono::nanoseconds now = 1000h;
  // Declared last because it is built from the two members above; the clock reads now on each
  // call.
  CachingFetch cache{testing::forward_to(inner), 3600s, [this] { return now; }};
};

TEST_F(CachingFetchTest, KeepsServiceAnswersForTheMaximumAge) {
  for (const auto& url : {kGithub, kLookup}) {
    inner.set_body(url, "first");
    EXPECT_EQ(cache.get(url), "first");
    inner.set_body(url, "second");
    // At 3599 s the answer is still kept; one second later its age equals the maximum and it is
    // fetched again.
    now += 3599s;
    EXPECT_EQ(cache.get(url), "first");
    EXPECT_EQ(inner.count(url), 1u);
    now += 1s;
    EXPECT_EQ(cache.get(url), "second");
    EXPECT_EQ(inner.count(url), 2u);
    // A clock that reads earlier than the stored moment counts as no age at all.
    now -= 10h;
    EXPECT_EQ(cache.get(url), "second");
    EXPECT_EQ(inner.count(url), 2u);
    now += 10h;
  }
}

TEST_F(CachingFetchTest, NeverKeepsErrors) {
  inner.set_error(kGithub, "timeout: global");
  EXPECT_EQ(cache.get(kGithub).error(), "timeout: global");
  inner.set_body(kGithub, "{}");
  EXPECT_EQ(cache.get(kGithub), "{}");
  // Two requests: the failure left no entry behind.
  EXPECT_EQ(inner.count(kGithub), 2u);
}

TEST_F(CachingFetchTest, PassesOtherAddressesThrough) {
  const std::string host = LOAM_GITHUB_API_HOST;
  std::string upper = host;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each misses the prefix in its own way: plain HTTP, upper-case host, longer host, no slash
  // after the host, or another host.
  for (const std::string& url :
       {"http://" + host + "/repos/o/r/releases/latest", "https://" + upper + "/repos/o/r",
        "https://" + host + ".evil.test/x", "https://" + host, std::string("https://example.com/appcast.xml"),
        std::string("https://") + LOAM_HOMEBREW_HOST + "/api/cask.json"}) {
    EXPECT_FALSE(is_cacheable(url)) << url;
    inner.set_body(url, "x");
    EXPECT_EQ(cache.get(url), "x");
    EXPECT_EQ(cache.get(url), "x");
    EXPECT_EQ(inner.count(url), 2u) << url;
  }
  // URLs differing in one character are different entries.
  inner.set_body(kGithub, "a");
  inner.set_body(kGithub + "/", "b");
  EXPECT_EQ(cache.get(kGithub), "a");
  EXPECT_EQ(cache.get(kGithub + "/"), "b");
}

}  // namespace
}  // namespace loam_core::fetch
