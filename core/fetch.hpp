#pragma once
// The two small web interfaces every source and sender is given. Implementations are shared
// between threads and must be safe to call concurrently.
#include <string>

#include "core/util/result.hpp"

namespace loam_core::fetch {

// The user agent of every request.
inline constexpr const char* kUserAgent = "Loam/0.3.3 (macOS update checker)";

class Fetch {
 public:
  virtual ~Fetch() = default;
  // The body of the URL as text, or an error text.
  virtual Result<std::string> get(const std::string& url) = 0;
  // Closes the connections kept open for later requests, when a round of requests is over, so
  // none stays half-closed after its server drops it. Requests after it open new ones. Every
  // fetcher says what it does here: one that wraps another passes it on.
  virtual void close_idle_connections() = 0;
};

class Post {
 public:
  virtual ~Post() = default;
  // Sends an already serialised JSON body; only success or the error text comes back.
  virtual Result<void> post_json(const std::string& url, const std::string& body) = 0;
};

}  // namespace loam_core::fetch
