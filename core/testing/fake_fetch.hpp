#pragma once
// A scripted stand-in for the web: answers by URL from a table, counts every request and records
// every post. Safe to share between threads.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/fetch.hpp"

namespace loam_core::testing {

class FakeFetch : public fetch::Fetch, public fetch::Post {
 public:
  // A URL not in the table answers this error (by default the text of a 404 status).
  explicit FakeFetch(std::string unknown_error = "http status: 404");

  // What get(url) answers: a body, or an error text.
  void set_body(const std::string& url, std::string body);
  void set_error(const std::string& url, std::string error);
  // What post_json(url, …) answers; a URL not set succeeds.
  void set_post_error(const std::string& url, std::string error);

  // Runs before every get and post is answered, outside the lock (to block, count, or change
  // the table in the middle of a run).
  void set_hook(std::function<void(const std::string& url)> hook);

  Result<std::string> get(const std::string& url) override;
  void close_idle_connections() override {}  // it keeps no connections
  Result<void> post_json(const std::string& url, const std::string& body) override;

  // How often get() was asked for this URL; all gets; every URL got, in order.
  std::size_t count(const std::string& url) const;
  std::size_t total() const;
  std::vector<std::string> requests() const;
  // Every post as (URL, body), in order.
  std::vector<std::pair<std::string, std::string>> posts() const;

 private:
  mutable std::mutex mutex_;
  std::string unknown_error_;
  std::map<std::string, Result<std::string>> answers_;
  std::map<std::string, std::string> post_errors_;
  std::function<void(const std::string&)> hook_;
  std::vector<std::string> requests_;
  std::vector<std::pair<std::string, std::string>> posts_;
};

// A Fetch that passes every call to `target`, for code that wants to own its fetcher while the
// test keeps the fake (the target must outlive it).
std::unique_ptr<fetch::Fetch> forward_to(fetch::Fetch& target);

}  // namespace loam_core::testing
