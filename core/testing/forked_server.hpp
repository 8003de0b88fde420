#pragma once
// A loopback HTTPS server in a child process of its own, for benchmarks: its work never counts in
// the measuring process's time, and it keeps connections open (keep-alive without a request
// limit, a long listen queue, a thread per connection) so a slow request is never the server's.
// The child ends with its parent.
#include <httplib.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/testing/web_server.hpp"

namespace loam_core::testing {

class ForkedServer {
 public:
  // Forks; the child registers `routes` on its server and serves on 127.0.0.1 with `certs`.
  explicit ForkedServer(const std::function<void(httplib::Server&)>& routes,
                        const TestCertificates& certs = test_certificates());
  ~ForkedServer();
  ForkedServer(const ForkedServer&) = delete;
  ForkedServer& operator=(const ForkedServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:{port}{path}".
  std::string url(std::string_view path) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace loam_core::testing
