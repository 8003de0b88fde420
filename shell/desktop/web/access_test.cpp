/*
 * Tests the access rules over real HTTP against a recording backend. A desk page client comes
 * first, the main and popover clients are made from it, and each spoilt request is compared with a
 * valid one. The backend's list of seen calls shows what got through.
 */
#include "shell/desktop/web/access.hpp"

#include <gtest/gtest.h>

#include "shell/desktop/web/testing/page_client.hpp"

namespace loam_lib::web {
namespace {

using testing::Json;
using testing::PageClient;
using testing::RecordingBackend;

TEST(WebAccess, TokensAreFreshAndLong) {
  const std::string a = new_token(), b = new_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
}

// Each case starts from a page's valid call and spoils one thing. The call is refused, nothing
// reaches the program and no page is added; the unspoilt call then goes through.
TEST(WebAccess, RefusedRequestsChangeNothing) {
  struct Case {
    std::string name;
    std::string header;                // the header to change, "" for none
    std::optional<std::string> value;  // its new value ("PORT" and "TOKEN" filled in); nothing drops it
    std::string label = "main";
    std::string cmd = "check_updates";
  };
  // The first nine cases change one header and expect status 403. The last two send valid headers
  // but name a built-in that the window may not call.
  const std::vector<Case> cases = {
      {"no token", std::string(kTokenHeader), std::nullopt},
      {"wrong token", std::string(kTokenHeader), std::string(64, '0')},
      {"token with a suffix", std::string(kTokenHeader), "TOKEN0"},
      {"foreign host", "Host", "evil.example:PORT"},
      {"another loopback host", "Host", "127.0.0.2:PORT"},
      {"our host on another port", "Host", "127.0.0.1:1"},
      {"foreign origin", "Origin", "http://evil.example"},
      {"opaque origin", "Origin", "null"},
      {"our address over https", "Origin", "https://127.0.0.1:PORT"},
      {"built-in not allowed, main", "", std::nullopt, "main", "plugin:window|set_title"},
      {"built-in not allowed, popover", "", std::nullopt, "popover", "plugin:notification|notify"},
  };

  RecordingBackend server;
  // The other two clients are built on this one, so it has to exist first and outlive them.
  PageClient desk(server.port(), server.token(), {{"desk", true}});
  PageClient main(desk, "main");
  PageClient popover(desk, "popover");
  ASSERT_FALSE(main.page().empty());
  ASSERT_FALSE(popover.page().empty());

  // Swaps in the port and token known only once the server runs, so "TOKEN0" becomes the real
  // token with one digit too many.
  auto fill = [&](std::string value) {
    if (auto at = value.find("PORT"); at != std::string::npos) value.replace(at, 4, std::to_string(server.port()));
    if (auto at = value.find("TOKEN"); at != std::string::npos) value.replace(at, 5, server.token());
    return value;
  };

  // Counts the calls that should have reached the program so far; only the unspoilt ones raise it.
  size_t reached = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageClient& page = c.label == "main" ? main : popover;
    // The number the page's next call must carry, used for both the spoilt and the valid attempt.
    const uint64_t seq = page.last_seq() + 1;

    if (!c.header.empty()) {
      httplib::Headers headers = testing::page_headers(server.port(), server.token());
      // Headers is a multimap, so the valid value must go before the new one is added, or both
      // would be sent. A case without a value leaves the header out.
      headers.erase(c.header);
      if (c.value) headers.emplace(c.header, fill(*c.value));
      httplib::Client client("127.0.0.1", server.port());
      Json body = {{"page", page.page()}, {"seq", seq}, {"cmd", c.cmd}, {"args", Json::object()}};
      auto invoked = client.Post("/__loam/invoke", headers, body.dump(), "application/json");
      ASSERT_TRUE(invoked);
      EXPECT_EQ(invoked->status, 403);
      // The same headers are tried on the stream and window endpoints, so a refusal on invoke
      // alone is not enough.
      auto stream = client.Post("/__loam/stream", headers, R"({"desk":true})", "application/json");
      ASSERT_TRUE(stream);
      EXPECT_EQ(stream->status, 403);
      const Json attach = {{"desk", desk.page()}, {"label", c.label}};
      auto window = client.Post("/__loam/window", headers, attach.dump(), "application/json");
      ASSERT_TRUE(window);
      EXPECT_EQ(window->status, 403);
      // Still the three from the setup: desk, main and popover.
      EXPECT_EQ(server.backend().page_count(), 3u);
      // Waits briefly, since a message wrongly sent to the page would arrive on its stream a
      // little later.
      EXPECT_FALSE(page.next(std::chrono::milliseconds(50)));
      EXPECT_EQ(server.seen().size(), reached);
      // The refused call took no number: the unspoilt one goes through under the same.
      ASSERT_EQ(page.invoke(c.cmd, Json::object(), seq), 204);
      ASSERT_TRUE(page.answer(seq));
      EXPECT_EQ(server.seen().size(), ++reached);
    } else {
      // The request itself is valid and gets 204; the refusal comes as the answer on the stream,
      // with ok false, and the program never sees the call.
      ASSERT_EQ(page.invoke(c.cmd, Json::object(), seq), 204);
      auto answer = page.answer(seq);
      ASSERT_TRUE(answer);
      EXPECT_FALSE((*answer)["ok"].get<bool>());
      EXPECT_EQ((*answer)["error"], "Command " + c.cmd + " is not allowed in the window \"" + c.label + "\"");
      EXPECT_EQ(server.seen().size(), reached);
    }
  }
}

// Files carry no secret and are served without the token, but only to our own host and origin.
TEST(WebAccess, FilesNeedOurHostAndOrigin) {
  RecordingBackend server;
  httplib::Client client("127.0.0.1", server.port());
  const std::string port = std::to_string(server.port());
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 200},
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Host", "rebound.example:" + port}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    auto res = client.Get("/index.html", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
}

}  // namespace
}  // namespace loam_lib::web
