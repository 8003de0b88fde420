#pragma once
// The libcurl plumbing under HttpFetch. An agent runs one request at a time per calling thread,
// on handles taken from a pool of idle ones that keep their connections open.
#include <curl/curl.h>

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fetch/http_fetch.hpp"

namespace loam_core::fetch::detail {

// The head of one answer: its status and headers (names in lower case, values trimmed).
struct Head {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header; none when absent.
  const std::string* header(std::string_view lower_name) const;
};

// A callback's verdict: an error text stops the transfer.
using Verdict = std::optional<std::string>;

struct Request {
  std::string url;
  std::vector<std::string> headers;        // "Name: value" lines
  const std::string* post_body = nullptr;  // POST this body when set
  bool https_only = false;                 // no plain HTTP, redirects included
  // The head of the answer whose body follows, before its first byte.
  std::function<Verdict(const Head&)> on_head;
  // Each piece of that body.
  std::function<Verdict(std::string_view)> on_data;
};

struct Failure {
  std::string text;
  bool stopped = false;       // a callback stopped it: the text is the callback's
  bool closed_early = false;  // the body ended before its announced length
};

class Agent {
 public:
  explicit Agent(AgentConfig config);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs one request to its end; safe to call from many threads at once.
  std::expected<void, Failure> perform(const Request& request);
  // Closes the idle handles and with them their open connections.
  void close_idle();

 private:
  struct Session;
  std::unique_ptr<Session> take();
  void give_back(std::unique_ptr<Session> session);

  AgentConfig config_;
  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  std::mutex pool_lock_;
  std::vector<std::unique_ptr<Session>> idle_;
};

}  // namespace loam_core::fetch::detail
