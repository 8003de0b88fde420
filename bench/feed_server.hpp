#pragma once
// The check benchmarks' loopback feeds: routes for the appcasts and Electron feeds, and a fetcher
// that sends loopback addresses to the web and answers the fixed service hosts from memory.
//   testing::ForkedServer server{[](httplib::Server& s) { loam_bench::feed_routes(s, appcast, latest_mac); }};
//   check::Checker checker(std::make_unique<loam_bench::LoopbackRouter>(web, fixed), environment);
#include <httplib.h>

#include <string>

#include "core/fetch.hpp"

namespace loam_bench {

using FeedText = std::string (*)(int app);

inline void feed_routes(httplib::Server& server, FeedText appcast, FeedText latest_mac) {
  server.Get(R"(/appcast/(\d+)\.xml)", [appcast](const httplib::Request& req, httplib::Response& res) {
    res.set_content(appcast(std::stoi(req.matches[1])), "application/xml");
  });
  server.Get(R"(/electron/(\d+)/latest-mac\.yml)", [latest_mac](const httplib::Request& req, httplib::Response& res) {
    res.set_content(latest_mac(std::stoi(req.matches[1])), "text/yaml");
  });
}

// Idle connections stay open between rounds: the benchmarks measure the check, not handshakes.
class LoopbackRouter : public loam_core::fetch::Fetch {
 public:
  LoopbackRouter(loam_core::fetch::Fetch& web, loam_core::fetch::Fetch& fixed) : web_(web), fixed_(fixed) {}
  loam_core::Result<std::string> get(const std::string& url) override {
    return url.starts_with("https://127.0.0.1:") ? web_.get(url) : fixed_.get(url);
  }
  void close_idle_connections() override {}  // kept open: see above

 private:
  loam_core::fetch::Fetch& web_;
  loam_core::fetch::Fetch& fixed_;
};

}  // namespace loam_bench
