/*
 * Answers repeated requests for cacheable addresses from memory until they reach max_age_. The
 * mutex guards only the map and is not held during the inner request, so slow requests do not
 * block others; two threads missing the same URL both ask, and the later store wins.
 */
#include "core/fetch/caching_fetch.hpp"

#include <time.h>

namespace loam_core::fetch {

std::chrono::nanoseconds awake_time() {
  timespec now{};
#ifdef __APPLE__
  clock_gettime(CLOCK_UPTIME_RAW, &now);
#else
  clock_gettime(CLOCK_MONOTONIC, &now);
#endif
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool is_cacheable(const std::string& url) {
  // The final slash keeps a longer host name that merely begins with this one from matching.
  static const std::string github = std::string("https://") + LOAM_GITHUB_API_HOST + "/";
  static const std::string appstore = std::string("https://") + LOAM_APPSTORE_LOOKUP_HOST + "/";
  return url.starts_with(github) || url.starts_with(appstore);
}

CachingFetch::CachingFetch(std::unique_ptr<Fetch> inner, std::chrono::nanoseconds max_age,
                           AwakeClock clock)
    : inner_(std::move(inner)), max_age_(max_age), clock_(std::move(clock)) {}

Result<std::string> CachingFetch::get(const std::string& url) {
  if (!is_cacheable(url)) return inner_->get(url);
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(url); it != entries_.end()) {
      const auto age = std::max(clock_() - it->second.stored, std::chrono::nanoseconds(0));
      if (age < max_age_) return it->second.body;
    }
  }
  auto body = inner_->get(url);
  if (!body) return body;
  // Taken after the reply, so request time does not count as age.
  const auto stored = clock_();
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(url, Entry{*body, stored});
  return body;
}

}  // namespace loam_core::fetch
