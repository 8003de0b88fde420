#pragma once
// Loopback web servers for tests: certificates made at test time by the openssl command, and a
// cpp-httplib server on 127.0.0.1 (HTTPS or plain HTTP) that records every request it receives.
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fetch/http_fetch.hpp"
#include "core/testing/temp_dir.hpp"

namespace loam_core::testing {

// A test certificate authority and a server certificate signed by it, in a temporary folder.
class TestCertificates {
 public:
  // `names`: the IP addresses and DNS names the server certificate is valid for.
  explicit TestCertificates(const std::vector<std::string>& names = {"127.0.0.1", "localhost"});

  const std::filesystem::path& ca_file() const { return ca_; }
  const std::filesystem::path& cert_file() const { return cert_; }
  const std::filesystem::path& key_file() const { return key_; }

 private:
  TempDir dir_;
  std::filesystem::path ca_, cert_, key_;
};

// One set for 127.0.0.1 and localhost, made on first use and kept for the process.
const TestCertificates& test_certificates();

// A request as the server received it (before its body was read).
struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  // The first value of a header (names match case-insensitively); empty when absent.
  std::string header(const std::string& name) const;
};

class TestWebServer {
 public:
  // Binds 127.0.0.1 on a free port, speaking TLS with `certs` when given, else plain HTTP.
  // Register handlers on server(), then start().
  explicit TestWebServer(const TestCertificates* certs = &test_certificates());
  ~TestWebServer();
  TestWebServer(const TestWebServer&) = delete;
  TestWebServer& operator=(const TestWebServer&) = delete;

  httplib::Server& server() { return *server_; }
  void start();

  int port() const { return port_; }
  // "https://127.0.0.1:{port}{path}" (or "http://" without TLS).
  std::string url(std::string_view path) const;
  std::vector<RecordedRequest> requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

// Fetcher options for talking to these servers: both agents trust the test CA and no proxy, and
// waits between download attempts are recorded in `waits` (when given) instead of slept.
fetch::HttpOptions trusting(const TestCertificates& certs = test_certificates(),
                            std::vector<std::chrono::milliseconds>* waits = nullptr);

}  // namespace loam_core::testing
