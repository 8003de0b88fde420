#include "core/fetch/http_fetch.hpp"
#include "core/fetch/root_certificates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <map>

#include "core/testing/scripted_server.hpp"
#include "core/testing/web_server.hpp"

namespace loam_core::fetch {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;
using testing::TestCertificates;
using testing::TestWebServer;
using testing::test_certificates;
using testing::trusting;

const std::string kGzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\xce\xcf\x2d\x28\x4a\x2d"
                           "\x2e\x4e\x4d\x51\x28\x49\xad\x28\x01\x00\xc2\x18\xd8\xd8\x0f\x00\x00\x00",
                           35);

// One HTTPS server with every route the reading tests need.
class HttpFetchTest : public ::testing::Test {
 protected:
  HttpFetchTest() {
    auto& s = web.server();
    s.Get("/text", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello, wörld", "text/plain");
    });
    s.Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent"), "text/plain");
    });
    s.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("an error page", "text/html");
    });
    s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("caf\xe9", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2000, 'x'), "text/plain");
    });
    s.Get("/big-unannounced", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 4; ++i) sink.write(std::string(600, 'y').data(), 600);
        sink.done();
        return true;
      });
    });
    s.Get("/gzip", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Accept-Encoding").find("gzip") == std::string::npos) {
        res.status = 406;
        return;
      }
      res.set_header("Content-Encoding", "gzip");
      res.set_content(kGzipped, "text/plain");
    });
    s.Get("/hop/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect(web.url("/hop/" + std::to_string(left - 1)));
        res.set_content("a redirect body", "text/plain");
      }
    });
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/file");
    });
    s.Post("/post", [this](const httplib::Request& req, httplib::Response& res) {
      posted = req.body;
      posted_type = req.get_header_value("Content-Type");
      res.set_content("ignored", "text/plain");
    });
    s.Post("/post-fails", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
    });
    s.Post("/post-to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain.url("/post"), 307);
    });
    web.start();
    plain.server().Post("/post", [](const httplib::Request&, httplib::Response&) {});
    plain.server().Get("/text", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("plain", "text/plain");
    });
    plain.start();
  }

  HttpOptions options() {
    auto o = trusting();
    o.request.max_body = 1500;
    return o;
  }

  TestWebServer web;
  TestWebServer plain{nullptr};
  std::string posted, posted_type;
};

TEST_F(HttpFetchTest, GetsTextsDecodedAndFollowsRedirects) {
  HttpFetch fetch(options());
  EXPECT_EQ(fetch.get(web.url("/text")), "hello, wörld");
  EXPECT_EQ(fetch.get(plain.url("/text")), "plain");
  EXPECT_EQ(fetch.get(web.url("/agent")), "Loam/0.3.3 (macOS update checker)");
  EXPECT_EQ(fetch.get(web.url("/gzip")), "compressed text");
  EXPECT_EQ(fetch.get(web.url("/hop/10")), "arrived");
}

TEST_F(HttpFetchTest, GetErrorTexts) {
  HttpFetch fetch(options());
  struct Case {
    std::string url;
    std::string error;  // exact unless `contains`
    bool contains = false;
  };
  const std::vector<Case> cases = {
      {"", "not a web address: "},
      {"ftp://127.0.0.1/file", "not a web address: ftp://127.0.0.1/file"},
      {"HTTPS://127.0.0.1/text", "not a web address: HTTPS://127.0.0.1/text"},
      {web.url("/status/404"), web.url("/status/404") + ": http status: 404"},
      {web.url("/status/400"), web.url("/status/400") + ": http status: 400"},
      {web.url("/status/599"), web.url("/status/599") + ": http status: 599"},
      {web.url("/latin1"), web.url("/latin1") + ": the reply is not valid UTF-8"},
      {web.url("/big"), web.url("/big") + ": the reply is larger than 1500 bytes"},
      {web.url("/big-unannounced"), web.url("/big-unannounced") + ": the reply is larger than 1500 bytes"},
      {web.url("/hop/11"), web.url("/hop/11") + ": ", true},
      {web.url("/to-ftp"), web.url("/to-ftp") + ": refused a redirect to ftp://127.0.0.1/file"},
      {"https://127.0.0.1:1/", "https://127.0.0.1:1/: ", true},
  };
  for (const auto& c : cases) {
    auto got = fetch.get(c.url);
    ASSERT_FALSE(got.has_value()) << c.url;
    if (c.contains) {
      EXPECT_TRUE(got.error().starts_with(c.error) && got.error().size() > c.error.size())
          << got.error();
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
  }
  EXPECT_NE(fetch.get(web.url("/hop/11")).error().find("redirects"), std::string::npos);
  // The eleventh redirect is not followed.
  for (const auto& request : web.requests()) EXPECT_NE(request.path, "/hop/0");
}

TEST_F(HttpFetchTest, ServesManyThreadsAtOnce) {
  HttpFetch fetch(options());
  std::atomic<int> good = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) good += fetch.get(web.url("/text")) == "hello, wörld";
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, 40);
}

TEST_F(HttpFetchTest, RequestTimeLimitReadsAsTimeout) {
  ScriptedServer silent([](ScriptedServer::Peer& peer) {
    if (peer.read_head()) peer.stall();
  });
  auto o = options();
  o.request.overall_limit = 200ms;
  HttpFetch fetch(o);
  EXPECT_EQ(fetch.get(silent.url("/")).error(), silent.url("/") + ": timeout: global");
}

TEST_F(HttpFetchTest, VerifiesCertificateAuthorityAndHostName) {
  // A client that trusts another authority refuses the server.
  TestCertificates other;
  HttpFetch stranger(trusting(other));
  auto refused = stranger.get(web.url("/text"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();

  // The public roots built into the program know nothing of the test authority.
  EXPECT_NE(root_certificates().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
  HttpFetch built_in;
  auto unknown = built_in.get(web.url("/text"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().find("certificate"), std::string::npos) << unknown.error();

  // A certificate from the trusted authority but for another name is refused too.
  TestCertificates wrong_name({"other.test"});
  TestWebServer impostor(&wrong_name);
  impostor.server().Get("/text", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  impostor.start();
  HttpFetch fetch(trusting(wrong_name));
  auto mismatch = fetch.get(impostor.url("/text"));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().starts_with(impostor.url("/text") + ": ")) << mismatch.error();
  EXPECT_TRUE(impostor.requests().empty());
  EXPECT_TRUE(fetch.post_json(impostor.url("/text"), "{}").error().starts_with(impostor.url("/text")));
}

TEST_F(HttpFetchTest, PostsJson) {
  HttpFetch fetch(options());
  EXPECT_TRUE(fetch.post_json(web.url("/post"), R"({"a":1})").has_value());
  EXPECT_EQ(posted, R"({"a":1})");
  EXPECT_EQ(posted_type, "application/json");
  EXPECT_EQ(fetch.post_json(web.url("/post-fails"), "{}").error(),
            web.url("/post-fails") + ": http status: 503");
  EXPECT_EQ(fetch.post_json(plain.url("/post"), "{}").error(),
            "not a secure address: " + plain.url("/post"));
  // A post never follows a redirect from HTTPS to plain HTTP.
  EXPECT_EQ(fetch.post_json(web.url("/post-to-http"), "{}").error(),
            web.url("/post-to-http") + ": refused a redirect to " + plain.url("/post"));
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpFetchTest, AHandleThatPostedGetsAgain) {
  // One thread's requests go through one kept handle: nothing of a post stays for the next get.
  HttpFetch fetch(options());
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(fetch.post_json(web.url("/post"), R"({"round":1})").has_value());
    EXPECT_EQ(fetch.get(web.url("/text")), "hello, wörld");
    const auto got = web.requests().back();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.header("Content-Type"), "");
    EXPECT_EQ(got.header("Content-Length"), "");
  }
  EXPECT_EQ(posted, R"({"round":1})");
}

TEST(ChooseProxy, TakesTheFirstVariableSet) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    Proxy proxy;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"http_proxy", "http://h:1"}, {"HTTP_PROXY", "http://H:1"}}, {"http://H:1", ""}},
      {{{"https_proxy", "http://s:1"}, {"HTTP_PROXY", "http://H:1"}}, {"http://s:1", ""}},
      {{{"all_proxy", "socks5://a:1"}, {"HTTPS_PROXY", "http://S:1"}}, {"socks5://a:1", ""}},
      {{{"ALL_PROXY", "http://A:1"}, {"all_proxy", "http://a:1"}}, {"http://A:1", ""}},
      {{{"HTTPS_PROXY", ""}, {"http_proxy", "http://h:1"}}, {"http://h:1", ""}},
      {{{"HTTP_PROXY", "http://H:1"}, {"no_proxy", "b.test"}, {"NO_PROXY", "a.test,c.test"}},
       {"http://H:1", "a.test,c.test"}},
      {{{"no_proxy", "b.test"}}, {"", "b.test"}},
  };
  for (const auto& c : cases) {
    auto got = choose_proxy([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.proxy) << got.url << " / " << got.no_proxy;
  }
}

TEST_F(HttpFetchTest, GoesThroughTheProxyWithItsCredentials) {
  ScriptedServer proxy(testing::proxy_script, nullptr);
  auto o = options();
  o.request.proxy = {"http://loam:s3cret@127.0.0.1:" + std::to_string(proxy.port()), ""};
  HttpFetch fetch(o);
  EXPECT_EQ(fetch.get(web.url("/text")), "hello, wörld");
  EXPECT_EQ(fetch.get(plain.url("/text")), "via proxy");
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].request_line(),
            "CONNECT 127.0.0.1:" + std::to_string(web.port()) + " HTTP/1.1");
  EXPECT_EQ(heads[0].header("Proxy-Authorization"), "Basic bG9hbTpzM2NyZXQ=");
  EXPECT_EQ(heads[1].request_line(), "GET " + plain.url("/text") + " HTTP/1.1");

  // Hosts in the no-proxy list are reached directly.
  o.request.proxy.no_proxy = "example.test,127.0.0.1";
  HttpFetch direct(o);
  EXPECT_EQ(direct.get(plain.url("/text")), "plain");
  EXPECT_EQ(proxy.heads().size(), 2u);
}

TEST_F(HttpFetchTest, TakesTheProxyFromTheEnvironmentWhenBuilt) {
  ScriptedServer proxy(testing::proxy_script, nullptr);
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy"}) {
    ::unsetenv(name);
  }
  ::setenv("http_proxy", address.c_str(), 1);
  HttpFetch proxied;
  ::unsetenv("http_proxy");
  HttpFetch direct;
  EXPECT_EQ(proxied.get(plain.url("/text")), "via proxy");
  EXPECT_EQ(direct.get(plain.url("/text")), "plain");
}

}  // namespace
}  // namespace loam_core::fetch
