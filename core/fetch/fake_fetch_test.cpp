#include "core/testing/fake_fetch.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace loam_core::testing {
namespace {

TEST(FakeFetch, AnswersFromTheTableAndCounts) {
  FakeFetch fake;
  fake.set_body("https://a.test/feed", "body");
  fake.set_error("https://a.test/down", "timeout: no answer");
  EXPECT_EQ(fake.get("https://a.test/feed"), "body");
  EXPECT_EQ(fake.get("https://a.test/down").error(), "timeout: no answer");
  EXPECT_EQ(fake.get("https://a.test/other").error(), "http status: 404");
  EXPECT_EQ(fake.get("https://a.test/feed"), "body");
  EXPECT_EQ(fake.count("https://a.test/feed"), 2u);
  EXPECT_EQ(fake.total(), 4u);
  EXPECT_EQ(fake.requests().front(), "https://a.test/feed");

  fake.set_post_error("https://a.test/ping", "http status: 500");
  EXPECT_TRUE(fake.post_json("https://a.test/report", "{}").has_value());
  EXPECT_EQ(fake.post_json("https://a.test/ping", "[]").error(), "http status: 500");
  ASSERT_EQ(fake.posts().size(), 2u);
  EXPECT_EQ(fake.posts()[1].second, "[]");
}

TEST(FakeFetch, CountsRequestsFromManyThreads) {
  FakeFetch fake;
  fake.set_body("u", "x");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) (void)fake.get("u");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake.count("u"), 800u);
}

}  // namespace
}  // namespace loam_core::testing
