#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/fetch/http_fetch.hpp"
#include "core/testing/eventually.hpp"
#include "core/testing/scripted_server.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/web_server.hpp"
#include "core/util/paths.hpp"

namespace loam_core::fetch {
namespace {

using namespace std::chrono_literals;
using testing::http_head;
using testing::ReceivedHead;
using testing::ScriptedServer;
using Peer = ScriptedServer::Peer;
using Calls = std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>;

constexpr std::size_t kSize = 2'000'000;

std::string pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  return bytes;
}

const std::string& content() {
  static const std::string bytes = pattern(kSize);
  return bytes;
}

// A script that answers each request on a connection; returning false closes the connection.
ScriptedServer::Script each_request(std::function<bool(Peer&, const ReceivedHead&)> answer) {
  return [answer](Peer& peer) {
    while (auto head = peer.read_head()) {
      if (!answer(peer, *head)) return;
    }
  };
}

std::string length(std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

// Sends the first `n` bytes of the content under a 200 that announces all of it, then closes.
bool whole_file_cut_at(Peer& peer, std::size_t n, const std::string& headers = "") {
  peer.send(http_head(200, length(kSize) + headers) + content().substr(0, n));
  return false;
}

bool rest_from(Peer& peer, std::size_t from) {
  peer.send(http_head(206, length(kSize - from) + "Content-Range: bytes " + std::to_string(from) +
                               "-" + std::to_string(kSize - 1) + "/" + std::to_string(kSize) +
                               "\r\n") +
            content().substr(from));
  return true;
}

class DownloadTest : public ::testing::Test {
 protected:
  // A fetcher whose download agent's limits `shorten` may cut down.
  HttpFetch fetcher(const std::function<void(AgentConfig&)>& shorten = {}) {
    auto options = testing::trusting(testing::test_certificates(), &waits);
    if (shorten) shorten(options.download);
    return HttpFetch(options);
  }
  Progress recorder() {
    return [this](std::uint64_t written, std::optional<std::uint64_t> total) {
      calls.emplace_back(written, total);
    };
  }

  testing::TempDir dir;
  std::filesystem::path file = dir / "download.bin";
  std::vector<std::chrono::milliseconds> waits;
  Calls calls;
};

TEST_F(DownloadTest, RefusesPlainHttpAndUnopenableFiles) {
  ScriptedServer server([](Peer&) {});
  EXPECT_EQ(fetcher().download("http://127.0.0.1/f", file, recorder()).error(),
            "refusing to download over an insecure connection: http://127.0.0.1/f");
  EXPECT_EQ(fetcher().download("HTTPS://127.0.0.1/f", file, recorder()).error(),
            "refusing to download over an insecure connection: HTTPS://127.0.0.1/f");
  EXPECT_FALSE(std::filesystem::exists(file));
  const auto nowhere = dir / "missing" / "f";
  EXPECT_EQ(fetcher().download(server.url("/f"), nowhere, recorder()).error(),
            util::display(nowhere) + ": No such file or directory (os error 2)");
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(DownloadTest, ResumesFromTheBytesWrittenWithTheFirstValidator) {
  struct Case {
    std::string validators;  // headers of the first answer
    std::optional<std::string> if_range;
  };
  const std::vector<Case> cases = {
      {"ETag: \"v1\"\r\nLast-Modified: Tue, 01 Jul 2025 10:00:00 GMT\r\n", "\"v1\""},
      {"ETag: W/\"weak\"\r\nLast-Modified: Tue, 01 Jul 2025 10:00:00 GMT\r\n",
       "Tue, 01 Jul 2025 10:00:00 GMT"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    calls.clear();
    waits.clear();
    ScriptedServer server(each_request([&](Peer& peer, const ReceivedHead& head) {
      if (head.number == 0) return whole_file_cut_at(peer, 700'000, c.validators);
      return rest_from(peer, 700'000);
    }));
    ASSERT_TRUE(fetcher().download(server.url("/app.zip"), file, recorder()).has_value());
    EXPECT_TRUE(testing::read_file(file) == content());
    auto heads = server.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].header("Range"), std::nullopt);
    EXPECT_EQ(heads[1].header("Range"), "bytes=700000-");
    EXPECT_EQ(heads[1].header("If-Range"), c.if_range);
    EXPECT_EQ(waits, std::vector{std::chrono::milliseconds(2s)});
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.back(), std::pair(std::uint64_t{kSize}, std::optional<std::uint64_t>(kSize)));
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
      EXPECT_EQ(calls[i].second, kSize);
      if (i > 0) {
        EXPECT_GE(calls[i].first - calls[i - 1].first, 524'288u);
      }
    }
  }
}

TEST_F(DownloadTest, StartsAgainWhenTheServerIgnoresTheRange) {
  ScriptedServer server(each_request([](Peer& peer, const ReceivedHead& head) {
    if (head.number == 0) return whole_file_cut_at(peer, 700'000);
    peer.send(http_head(200, length(kSize)) + content());
    return true;
  }));
  ASSERT_TRUE(fetcher().download(server.url("/f"), file, recorder()).has_value());
  EXPECT_TRUE(testing::read_file(file) == content());
  EXPECT_EQ(server.heads()[1].header("Range"), "bytes=700000-");
  // Progress counts from zero again after the restart (resumed, it would be past 1,224,288).
  ASSERT_GE(calls.size(), 3u);
  EXPECT_LT(calls[0].first, 700'000u);
  EXPECT_LT(calls[1].first, 1'000'000u);
  EXPECT_EQ(calls.back().first, kSize);
}

TEST_F(DownloadTest, NeverSplicesAnotherPartOfTheFile) {
  for (std::string range : {"bytes 0-1999999/2000000", "bytes 699999-1999999/2000000", "",
                            "bytes 700000-1999999/3000000", "bytes 700000-1999999/*"}) {
    waits.clear();
    ScriptedServer server(each_request([&](Peer& peer, const ReceivedHead& head) {
      if (head.number == 0) return whole_file_cut_at(peer, 700'000);
      if (head.number == 1) {
        std::string headers = length(1'300'000);
        if (!range.empty()) headers += "Content-Range: " + range + "\r\n";
        peer.send(http_head(206, headers) + std::string(1'300'000, 'z'));
        return false;
      }
      peer.send(http_head(200, length(kSize)) + content());
      return true;
    }));
    ASSERT_TRUE(fetcher().download(server.url("/f"), file, recorder()).has_value()) << range;
    EXPECT_TRUE(testing::read_file(file) == content()) << range;
    auto heads = server.heads();
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_EQ(heads[2].header("Range"), std::nullopt);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s}));
  }
}

TEST_F(DownloadTest, ResumesAfterAStall) {
  ScriptedServer server(each_request([](Peer& peer, const ReceivedHead& head) {
    if (head.number > 0) return rest_from(peer, 700'000);
    peer.send(http_head(200, length(kSize)) + content().substr(0, 700'000));
    peer.stall();
    return false;
  }));
  auto fetch = fetcher([](AgentConfig& agent) { agent.read_limit = 300ms; });
  ASSERT_TRUE(fetch.download(server.url("/f"), file, recorder()).has_value());
  EXPECT_TRUE(testing::read_file(file) == content());
  EXPECT_EQ(server.heads()[1].header("Range"), "bytes=700000-");
}

TEST_F(DownloadTest, GivesUpAfterFiveAttempts) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    std::string error;
    std::function<void(AgentConfig&)> shorten = {};
    bool tls = true;
  };
  const std::string stalled = "the download stalled: the server stopped sending for a minute";
  std::vector<Case> cases;
  cases.push_back({"not found", each_request([](Peer& peer, const ReceivedHead&) {
                     peer.send(http_head(404, length(9)) + "not found");
                     return true;
                   }),
                   "download interrupted: http status: 404"});
  cases.push_back({"closes early", each_request([](Peer& peer, const ReceivedHead&) {
                     return whole_file_cut_at(peer, 10);
                   }),
                   "the connection closed early"});
  cases.push_back({"part never asked for", each_request([](Peer& peer, const ReceivedHead&) {
                     return rest_from(peer, 700'000);
                   }),
                   "download interrupted: the server sent another part of the file than asked for"});
  cases.push_back({"the whole file as a range never asked for", each_request([](Peer& peer, const ReceivedHead&) {
                     peer.send(http_head(206, length(100) + "Content-Range: bytes 0-99/100\r\n") +
                               std::string(100, 'p'));
                     return true;
                   }),
                   "download interrupted: the server sent another part of the file than asked for"});
  cases.push_back({"first part of an unasked range", each_request([](Peer& peer, const ReceivedHead&) {
                     peer.send(http_head(206, length(100) + "Content-Range: bytes 0-99/1000\r\n") +
                               std::string(100, 'p'));
                     return true;
                   }),
                   "download interrupted: the server sent another part of the file than asked for"});
  cases.push_back({"no head", each_request([](Peer& peer, const ReceivedHead&) {
                     peer.stall();
                     return false;
                   }),
                   stalled, [](AgentConfig& agent) { agent.head_limit = 200ms; }});
  cases.push_back({"stalls in the body", each_request([](Peer& peer, const ReceivedHead&) {
                     peer.send(http_head(200, length(kSize)) + "abc");
                     peer.stall();
                     return false;
                   }),
                   stalled, [](AgentConfig& agent) { agent.read_limit = 200ms; }});
  cases.push_back({"no TLS handshake", [](Peer& peer) { peer.stall(); }, stalled,
                   [](AgentConfig& agent) { agent.connect_limit = 200ms; }, false});
  for (auto& c : cases) {
    waits.clear();
    ScriptedServer server(c.script, c.tls ? &testing::test_certificates() : nullptr);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/f";
    EXPECT_EQ(fetcher(c.shorten).download(url, file, recorder()).error(), c.error) << c.name;
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 6s, 8s})) << c.name;
    EXPECT_EQ(c.tls ? server.heads().size() : server.connections(), 5u) << c.name;
  }
}

// A download's connection is closed once the download is over, so none stays half-closed when
// its server drops it later.
TEST_F(DownloadTest, ItsConnectionClosesWhenTheDownloadIsOver) {
  std::atomic<bool> client_closed{false};
  ScriptedServer server([&](Peer& peer) {
    while (peer.read_head()) peer.send(http_head(200, length(5)) + "bytes");
    client_closed = true;
  });
  auto fetch = fetcher();
  ASSERT_TRUE(fetch.download(server.url("/f"), file, {}));
  EXPECT_TRUE(testing::eventually([&] { return client_closed.load(); }));
}

TEST_F(DownloadTest, ABodyWithoutLengthEndsWithTheConnectionAndKeepsItsBytes) {
  // The server encodes the body although none was asked for: the file holds its bytes as sent.
  const std::string bytes = "\x1f\x8b\x08\x00 some compressed-looking bytes";
  ScriptedServer server(each_request([&](Peer& peer, const ReceivedHead&) {
    peer.send(http_head(200, "Content-Encoding: gzip\r\nConnection: close\r\n") + bytes);
    return false;
  }));
  ASSERT_TRUE(fetcher().download(server.url("/f"), file, recorder()).has_value());
  EXPECT_EQ(testing::read_file(file), bytes);
  EXPECT_EQ(calls, (Calls{{bytes.size(), std::nullopt}}));
  EXPECT_EQ(server.heads()[0].header("Accept-Encoding"), "identity");
}

TEST_F(DownloadTest, FollowsRedirectsAndReportsASmallFileOnce) {
  const std::string bytes = pattern(400'000);
  testing::TestWebServer web;
  web.server().Get("/latest", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(web.url("/app-2.0.zip"));
  });
  web.server().Get("/app-2.0.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bytes, "application/zip");
  });
  web.start();
  ASSERT_TRUE(fetcher().download(web.url("/latest"), file, recorder()).has_value());
  EXPECT_TRUE(testing::read_file(file) == bytes);
  EXPECT_EQ(calls, (Calls{{400'000, 400'000}}));
  EXPECT_EQ(web.requests().back().header("User-Agent"), kUserAgent);
}

TEST_F(DownloadTest, NeverFollowsARedirectToPlainHttp) {
  testing::TestWebServer plain(nullptr);
  plain.start();
  testing::TestWebServer web;
  web.server().Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/f"));
  });
  web.start();
  EXPECT_EQ(fetcher().download(web.url("/f"), file, recorder()).error(),
            "download interrupted: refused a redirect to " + plain.url("/f"));
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(DownloadTest, MoreBytesThanAnnouncedEndEarlyWithoutRetry) {
  ScriptedServer server(each_request([](Peer& peer, const ReceivedHead& head) {
    if (head.number == 0) {
      peer.send(http_head(200, length(1'000'000)) + pattern(600'000));
      return false;
    }
    peer.send(http_head(206, length(500'000) + "Content-Range: bytes 600000-1099999/1100000\r\n") +
              pattern(500'000));
    return true;
  }));
  EXPECT_EQ(fetcher().download(server.url("/f"), file, recorder()).error(),
            "download ended early");
  EXPECT_EQ(waits, std::vector{std::chrono::milliseconds(2s)});
  EXPECT_EQ(std::filesystem::file_size(file), 1'100'000u);
}

TEST_F(DownloadTest, AFullDiskEndsTheDownloadAtOnce) {
  ScriptedServer server(each_request([](Peer& peer, const ReceivedHead&) {
    peer.send(http_head(200, length(kSize)) + content());
    return true;
  }));
  EXPECT_EQ(fetcher().download(server.url("/f"), "/dev/full", recorder()).error(),
            "No space left on device (os error 28)");
  EXPECT_EQ(server.heads().size(), 1u);
  EXPECT_TRUE(waits.empty());
}

}  // namespace
}  // namespace loam_core::fetch
