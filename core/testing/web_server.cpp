/*
 * Makes a certificate authority and a server certificate with the openssl command, then serves
 * HTTP or HTTPS on a loopback port. The constructor binds the port, so url() works before start()
 * begins listening on a background thread. A hook ahead of routing stores each request under a
 * mutex, and requests() copies the list under the same one.
 */
#include "core/testing/web_server.hpp"

#include <strings.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "core/util/process.hpp"

namespace loam_core::testing {
namespace {

void openssl(const std::vector<std::string>& args) {
  auto result = util::run_process("/usr/bin/openssl", args);
  if (!result || !result->status.success()) {
    std::cerr << "openssl " << args.front() << " failed: "
              << (result ? result->err : result.error()) << "\n";
    std::abort();
  }
}

bool is_ip_address(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789.:") == std::string::npos;
}

}  // namespace

// `names` must not be empty, as its first entry becomes the certificate's common name.
TestCertificates::TestCertificates(const std::vector<std::string>& names)
    : ca_(dir_ / "ca.pem"), cert_(dir_ / "server.pem"), key_(dir_ / "server.key") {
  const auto ca_key = dir_ / "ca.key";
  const auto request = dir_ / "server.csr";
  const auto extensions = dir_ / "server.ext";
  std::string alt_names;
  for (const auto& name : names) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (is_ip_address(name) ? "IP:" : "DNS:") + name;
  }
  write_file(extensions, "subjectAltName=" + alt_names +
                             "\nbasicConstraints=critical,CA:FALSE"
                             "\nkeyUsage=critical,digitalSignature"
                             "\nextendedKeyUsage=serverAuth\n");
  // The order matters: the authority's key and certificate come first, then the server's key and
  // request, which the authority signs. The alternative names come in through the extension file
  // at signing.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", ca_key.string(), "-out", ca_.string(), "-days", "2", "-subj",
           "/CN=Loam Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           key_.string(), "-out", request.string(), "-subj", "/CN=" + names.front()});
  openssl({"x509", "-req", "-in", request.string(), "-CA", ca_.string(), "-CAkey",
           ca_key.string(), "-set_serial", "2", "-days", "2", "-extfile", extensions.string(),
           "-out", cert_.string()});
}

const TestCertificates& test_certificates() {
  static const TestCertificates certificates;
  return certificates;
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

TestWebServer::TestWebServer(const TestCertificates* certs) : tls_(certs != nullptr) {
  // Writing to a connection the client has closed would otherwise end the process; this setting is
  // process-wide.
  std::signal(SIGPIPE, SIG_IGN);
  if (certs) {
    server_ = std::make_unique<httplib::SSLServer>(certs->cert_file().c_str(),
                                                   certs->key_file().c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) std::abort();
  server_->set_tcp_nodelay(true);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, req.path, req.headers});
    // Unhandled lets the request go on to the registered handlers.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
}

TestWebServer::~TestWebServer() {
  server_->stop();
  // There is no thread to join when start() was never called.
  if (thread_.joinable()) thread_.join();
}

void TestWebServer::start() {
  // Waits until the server runs, so that a stop() soon after does not come before the listening
  // loop has begun.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string TestWebServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

fetch::HttpOptions trusting(const TestCertificates& certs,
                            std::vector<std::chrono::milliseconds>* waits) {
  fetch::HttpOptions options;
  options.request.ca_bundle = options.download.ca_bundle = certs.ca_file();
  // The hook returns at once, so retries cost no time. It keeps the bare pointer, so `waits` must
  // outlive the options.
  options.sleep = [waits](std::chrono::milliseconds wait) {
    if (waits) waits->push_back(wait);
  };
  return options;
}

std::vector<RecordedRequest> TestWebServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace loam_core::testing
