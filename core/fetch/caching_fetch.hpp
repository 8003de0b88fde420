#pragma once
// A Fetch that keeps the answers of the GitHub REST API and the App Store lookup service for a
// while, so a full check asks them once per URL; every other URL passes straight through.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/fetch.hpp"

namespace loam_core::fetch {

// Time that does not advance while the computer sleeps.
using AwakeClock = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds awake_time();

// Whether answers for this URL are kept: "https://" and one of the two service hosts.
bool is_cacheable(const std::string& url);

class CachingFetch : public Fetch {
 public:
  CachingFetch(std::unique_ptr<Fetch> inner, std::chrono::nanoseconds max_age,
               AwakeClock clock = awake_time);

  Result<std::string> get(const std::string& url) override;
  void close_idle_connections() override { inner_->close_idle_connections(); }

 private:
  struct Entry {
    std::string body;
    std::chrono::nanoseconds stored;
  };
  std::unique_ptr<Fetch> inner_;
  std::chrono::nanoseconds max_age_;
  AwakeClock clock_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace loam_core::fetch
