/*
 * Answers fetches and posts from tables a test fills in, and keeps a log of what was asked. Both
 * request methods take the same path: log the request and copy the hook under the lock, run the
 * hook without it, then lock again to look up the answer. One mutex guards the tables, the logs
 * and the hook, and the log readers return copies, so a test can look at them while other threads
 * still send requests.
 */
#include "core/testing/fake_fetch.hpp"

#include <algorithm>

namespace loam_core::testing {

FakeFetch::FakeFetch(std::string unknown_error) : unknown_error_(std::move(unknown_error)) {}

void FakeFetch::set_body(const std::string& url, std::string body) {
  std::lock_guard lock(mutex_);
  answers_.insert_or_assign(url, Result<std::string>(std::move(body)));
}

void FakeFetch::set_error(const std::string& url, std::string error) {
  std::lock_guard lock(mutex_);
  // Bodies and errors share one table, so the last call of set_body or set_error for a URL decides
  // its answer.
  answers_.insert_or_assign(url, Result<std::string>(fail(std::move(error))));
}

void FakeFetch::set_post_error(const std::string& url, std::string error) {
  std::lock_guard lock(mutex_);
  post_errors_.insert_or_assign(url, std::move(error));
}

void FakeFetch::set_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

Result<std::string> FakeFetch::get(const std::string& url) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(url);
    hook = hook_;
  }
  // The mutex is not recursive, so a hook that calls set_body or count would deadlock if the lock
  // were still held. The answer is looked up only afterwards, so what the hook changes already
  // applies to this request, which count already includes.
  if (hook) hook(url);
  std::lock_guard lock(mutex_);
  auto it = answers_.find(url);
  if (it == answers_.end()) return fail(unknown_error_);
  return it->second;
}

Result<void> FakeFetch::post_json(const std::string& url, const std::string& body) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    posts_.emplace_back(url, body);
    hook = hook_;
  }
  if (hook) hook(url);
  std::lock_guard lock(mutex_);
  auto it = post_errors_.find(url);
  if (it != post_errors_.end()) return fail(it->second);
  return {};
}

std::size_t FakeFetch::count(const std::string& url) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), url));
}

std::size_t FakeFetch::total() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::vector<std::string> FakeFetch::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::pair<std::string, std::string>> FakeFetch::posts() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

namespace {

// Holds only a reference, so destroying the wrapper leaves the target and its logs in place for
// the test.
class Forward : public fetch::Fetch {
 public:
  explicit Forward(fetch::Fetch& target) : target_(target) {}
  Result<std::string> get(const std::string& url) override { return target_.get(url); }
  void close_idle_connections() override { target_.close_idle_connections(); }

 private:
  fetch::Fetch& target_;
};

}  // namespace

std::unique_ptr<fetch::Fetch> forward_to(fetch::Fetch& target) {
  return std::make_unique<Forward>(target);
}

}  // namespace loam_core::testing
