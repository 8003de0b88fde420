// What a hostile page or another local user can send the web desktop's server: each request
// costs a bounded amount, a refusal ends its connection, and no client holds the server.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/desktop/web/backend.hpp"
#include "shell/desktop/web/testing/page_client.hpp"
#include "core/testing/eventually.hpp"
#include "shell/desktop/web/testing/raw_connection.hpp"

namespace loam_lib::web {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::PageClient;
using testing::RawConnection;
using testing::RecordingBackend;
using testing::request_head;

size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A refused request gets exactly one answer and its connection closes, so a request hidden in
// its body is never answered.
TEST(HostileRequests, ARefusedRequestsBodyIsNeverReadAsARequest) {
  RecordingBackend server;
  const int port = server.port();
  const std::string hidden = request_head("GET", "/", port);
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  const std::string json_length = "Content-Type: application/json\r\n" + length;
  struct Case {
    std::string name;
    std::string head;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"no token", request_head("POST", "/__loam/invoke", port, {}, json_length), "403"},
      {"wrong token", request_head("POST", "/__loam/invoke", port, std::string(64, '0'), json_length), "403"},
      {"foreign origin",
       "POST /__loam/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nOrigin: http://evil.example\r\n" + json_length + "\r\n",
       "403"},
      {"wrong host", "POST /__loam/stream HTTP/1.1\r\nHost: evil.example\r\n" + json_length + "\r\n", "403"},
      {"another method", request_head("PUT", "/", port, server.token(), length), "405"},
      {"a GET with a body", request_head("GET", "/", port, {}, length), "400"},
      {"a body of no stated length",
       request_head("POST", "/__loam/invoke", port, server.token(), "Transfer-Encoding: chunked\r\n"), "411"},
      {"a body that is not JSON", request_head("POST", "/__loam/invoke", port, server.token(), json_length), "400"},
      {"a request line that does not parse", "GET\r\n" + length + "\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected());
    connection.send(c.head + hidden);
    const std::string answer = connection.read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer;
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(connection.closed());
  }
  EXPECT_TRUE(server.seen().empty());
}

// Bytes that never end a line or a head are not kept: the connection closes after a small cap,
// and the program's memory does not grow with what is sent.
TEST(HostileRequests, EndlessLinesCostNoMemory) {
  RecordingBackend server;
  const int port = server.port();
  const size_t before = testing::resident_bytes();
  const size_t offered = 64u << 20;
  const std::string letters(1u << 20, 'a');
  std::string lines;
  while (lines.size() < letters.size()) lines += "X: y\r\n";
  struct Case {
    std::string name;
    std::string start;
    const std::string& chunk;
  };
  const std::vector<Case> cases = {
      {"the request line", "GET /", letters},
      {"a header", "GET / HTTP/1.1\r\nX-Long: ", letters},
      {"endless headers", "GET / HTTP/1.1\r\n", lines},
      {"a refused body",
       request_head("POST", "/__loam/invoke", port, {}, "Content-Length: " + std::to_string(offered) + "\r\n"),
       letters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected());
    size_t sent = 0;
    for (bool open = connection.send(c.start); open && sent < offered; open = connection.send(c.chunk))
      sent += c.chunk.size();
    connection.read_to_end();
    EXPECT_TRUE(connection.closed());
    EXPECT_LT(sent, offered);
  }
  const size_t after = testing::resident_bytes();
  EXPECT_LT(after > before ? after - before : 0, 16u << 20);
}

// Arguments nested deeper than any command needs are refused before they are parsed, and the
// page goes on.
TEST(HostileRequests, DeepNestingIsRefusedBeforeParsing) {
  RecordingBackend server;
  PageClient main(server.port(), server.token(), {{"label", "main"}});
  ASSERT_FALSE(main.page().empty());
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  httplib::Client client("127.0.0.1", server.port());
  const std::string invoke = R"({"page":")" + main.page() + R"(","seq":1,"cmd":"deep","args":)" + deep + "}";
  const std::string stream = R"({"desk":true,"deep":)" + deep + "}";
  const std::string window = R"({"label":"main","deep":)" + deep + "}";
  for (const auto& [path, body] : {std::pair{"/__loam/invoke", invoke}, std::pair{"/__loam/stream", stream},
                                   std::pair{"/__loam/window", window}}) {
    SCOPED_TRACE(path);
    auto res = client.Post(path, testing::page_headers(server.port(), server.token()), body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "JSON nested deeper than 64 levels");
  }
  ASSERT_EQ(main.invoke("after", {{"nested", Json::parse(std::string(60, '[') + std::string(60, ']'))}}), 204);
  auto answer = main.answer(1);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
}

TEST(HostileRequests, NestingIsCountedOutsideTexts) {
  struct Case {
    std::string json;
    size_t limit;
    bool within;
  };
  const std::vector<Case> cases = {
      {"{}", 1, true},
      {"[[1]]", 2, true},
      {"[[1]]", 1, false},
      {R"({"a":[{"b":[]}]})", 3, false},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"(["[[[[{{{{"])", 1, true},
      {R"(["\"[[[", "]"])", 1, true},
      {R"(["\\", [[]]])", 2, false},
      {"]]]]][[", 2, true},
      {std::string(65, '[') + std::string(65, ']'), 64, false},
  };
  for (const auto& c : cases) EXPECT_EQ(nesting_within(c.json, c.limit), c.within) << c.json << " within " << c.limit;
}

// A hundred clients that send part of a head and wait do not keep a page from its commands.
TEST(HostileRequests, SlowClientsDoNotHoldTheServer) {
  // Their heads would be waited for a minute.
  RecordingBackend server({}, {.head_time = 60s, .idle_time = 60s});
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\nHo"));
  }
  PageClient main(server.port(), server.token(), {{"label", "main"}});
  ASSERT_FALSE(main.page().empty());
  ASSERT_EQ(main.invoke("snapshot"), 204);
  EXPECT_TRUE(main.answer(1));
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Workers started for a burst of slow clients end once the clients are gone.
TEST(HostileRequests, ABurstOfClientsLeavesNoWorkersBehind) {
  RecordingBackend server({}, {.head_time = 200ms, .idle_time = 200ms, .worker_idle_time = 200ms});
  const size_t before = thread_count();
  {
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 100; ++i) {
      slow.push_back(std::make_unique<RawConnection>(server.port()));
      ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\n"));
    }
    EXPECT_TRUE(loam_core::testing::eventually([&] { return thread_count() >= before + 50; }));
    for (auto& connection : slow) connection->read_to_end();
  }
  (void)loam_core::testing::eventually([&] { return thread_count() <= before + 2; }, 50ms);
  // One request starts a worker and joins the ones that ended.
  httplib::Client client("127.0.0.1", server.port());
  ASSERT_TRUE(client.Get("/"));
  EXPECT_LE(thread_count(), before + 2);
}

// A head that does not arrive whole in time, and a connection that sends nothing, are dropped.
TEST(HostileRequests, SlowHeadsAreDropped) {
  RecordingBackend server({}, {.head_time = 300ms, .idle_time = 300ms});
  RawConnection silent(server.port());
  RawConnection trickle(server.port());
  ASSERT_TRUE(trickle.send("GET / HTTP/1.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  bool open = true;
  for (int i = 0; open && i < 200; ++i) {
    open = trickle.send("X: y\r\n") && trickle.read_to_end(25ms).empty() && !trickle.closed();
  }
  EXPECT_FALSE(open);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(silent.read_to_end(), "");
  EXPECT_TRUE(silent.closed());
}

// Calls numbered ahead of their turn wait within a count and a byte budget; the call whose turn
// it is always runs, and the waiting ones follow it.
TEST(HostileRequests, CallsAheadOfTheirTurnWaitWithinABudget) {
  struct Case {
    std::string name;
    size_t text_bytes;
    uint64_t waiting;  // how many wait before the next is refused
  };
  const std::vector<Case> cases = {
      {"large calls", 1u << 20, 7},  // eight mebibytes hold seven calls of a little more than one
      {"small calls", 8, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBackend server;
    PageClient main(server.port(), server.token(), {{"label", "main"}});
    // Answered with a short error, so the answers never pass the stream's bound however
    // slowly the test reads them.
    const Json args = {{"text", std::string(c.text_bytes, 'x')}, {"error", "refused"}};
    uint64_t seq = 2;
    while (seq < 2000 && main.invoke("ahead", args, seq) == 204) ++seq;
    EXPECT_EQ(seq - 2, c.waiting);
    EXPECT_EQ(main.invoke("ahead", args, seq + 1), 400);
    ASSERT_EQ(main.invoke("first", args, 1), 204);
    for (uint64_t n = 1; n < seq; ++n) ASSERT_TRUE(main.answer(n)) << n;
    // Their budget is free again.
    EXPECT_EQ(main.invoke("ahead", args, seq + 1), 204);
  }
}

// Calls waiting for their turn are held as the text they came as: eight mebibytes of small
// objects would take hundreds of megabytes once parsed.
TEST(HostileRequests, CallsAheadOfTheirTurnWaitAsText) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "freed memory stays in the sanitizer's quarantine";
#endif
  RecordingBackend server;
  PageClient main(server.port(), server.token(), {{"label", "main"}});
  std::string objects = "[{}";
  while (objects.size() < (1u << 20) - 64) objects += ",{}";
  objects += "]";
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(std::chrono::seconds(60));  // a mebibyte's answer, on a busy machine
  const auto headers = testing::page_headers(server.port(), server.token());
  const auto body = [&](uint64_t seq) {
    // Answered with a short error, so the answers never pass the stream's bound however
    // slowly the test reads them.
    return R"({"page":")" + main.page() + R"(","seq":)" + std::to_string(seq) +
           R"(,"cmd":"ahead","args":{"error":"refused","objects":)" + objects + "}}";
  };
  const size_t before = testing::resident_bytes();
  for (uint64_t seq = 2; seq <= 8; ++seq) {
    auto res = client.Post("/__loam/invoke", headers, body(seq), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 204) << seq;
  }
  const size_t after = testing::resident_bytes();
  EXPECT_LT(after > before ? after - before : 0, 100u << 20);
  // Their turn comes, and they run with their arguments.
  ASSERT_EQ(main.invoke("first", Json::object(), 1), 204);
  for (uint64_t seq = 1; seq <= 8; ++seq) ASSERT_TRUE(main.answer(seq)) << seq;
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen.back().args["objects"].size(), (objects.size() - 1) / 3);
}

// At most 512 desktop pages have a stream open at once; their windows' pages share their
// streams and still attach.
TEST(HostileRequests, OpenStreamsAreCapped) {
  RecordingBackend server;
  std::vector<std::unique_ptr<PageClient>> pages;
  for (int i = 0; i < 512; ++i) {
    pages.push_back(std::make_unique<PageClient>(server.port(), server.token(), Json{{"desk", true}}));
    ASSERT_FALSE(pages.back()->page().empty()) << i;
  }
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Post("/__loam/stream", testing::page_headers(server.port(), server.token()), R"({"desk":true})",
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "Too many pages");
  PageClient main(*pages.back(), "main");
  EXPECT_FALSE(main.page().empty());
  EXPECT_EQ(server.backend().page_count(), 513u);
}

// A desktop page that never reads its stream loses it once the messages not yet written would
// pass the bound, and what they held is let go; a page that reads keeps its stream however much
// passes through it.
TEST(HostileRequests, AStreamNeverReadIsCutAtItsBound) {
  RecordingBackend server;
  Backend& backend = server.backend();
  const Json filler = {{"filler", std::string(64u << 10, 'x')}};
  const size_t line = Json{{"t", "desk"}, {"body", filler}}.dump().size() + 1;

  PageClient reader(server.port(), server.token(), {{"desk", true}});
  ASSERT_FALSE(reader.page().empty());
  for (size_t sent = 0; sent < 2 * Backend::kMaxUnsentBytes; sent += line) {
    ASSERT_EQ(backend.to_desk(filler), 1u);
    ASSERT_TRUE(reader.next()) << sent;
  }

  const std::string body = R"({"desk":true})";
  RawConnection never_read(server.port());
  ASSERT_TRUE(never_read.connected());
  ASSERT_TRUE(never_read.send(request_head("POST", "/__loam/stream", server.port(), server.token(),
                                           "Content-Type: application/json\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\n") +
                              body));
  ASSERT_TRUE(loam_core::testing::eventually([&] { return backend.page_count() == 2; }));
  // Far more than the bound and what the system's buffers take besides; the reader's message may
  // be read before it is counted as written.
  size_t sends = 0;
  for (bool both = true; both && sends < 4096; ++sends) {
    both = backend.to_desk(filler) == 2;
    ASSERT_TRUE(reader.next()) << sends;
    ASSERT_LE(backend.unsent_bytes(), Backend::kMaxUnsentBytes + 2 * line) << sends;
  }
  EXPECT_LT(sends, 4096u);
  EXPECT_TRUE(loam_core::testing::eventually([&] { return backend.page_count() == 1; }));
  EXPECT_TRUE(loam_core::testing::eventually([&] { return backend.unsent_bytes() == 0; }));
  // The reader still has its stream.
  EXPECT_EQ(backend.to_desk(filler), 1u);
  EXPECT_TRUE(reader.next());
}

// Page ids cannot be guessed, and one server knows nothing of another's pages.
TEST(HostileRequests, PageIdsAreRandomAndPerServer) {
  RecordingBackend a, b;
  PageClient on_a(a.port(), a.token(), {{"label", "main"}});
  PageClient on_b(b.port(), b.token(), {{"label", "main"}});
  ASSERT_EQ(on_a.page().size(), 32u);
  EXPECT_NE(on_a.page(), on_b.page());
  httplib::Client client("127.0.0.1", b.port());
  const Json body = {{"page", on_a.page()}, {"seq", 1}, {"cmd", "snapshot"}, {"args", Json::object()}};
  auto res = client.Post("/__loam/invoke", testing::page_headers(b.port(), b.token()), body.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 410);
  EXPECT_TRUE(b.seen().empty());
}

// Streams open only for desktop pages, and only the desktop's own windows attach to them, with
// well-formed options.
TEST(HostileRequests, StreamsOnlyForDesktopPagesAndTheirWindows) {
  RecordingBackend server;
  PageClient desk(server.port(), server.token(), {{"desk", true}});
  PageClient main(desk, "main");
  ASSERT_FALSE(main.page().empty());
  struct Case {
    std::string path;
    Json body;
    int status;
  };
  const std::vector<Case> cases = {
      {"/__loam/stream", {{"label", "main"}}, 400},
      {"/__loam/stream", {{"label", "main"}, {"desk", "yes"}}, 400},
      {"/__loam/stream", {{"desk", 1}}, 400},
      {"/__loam/stream", {{"desk", false}}, 400},
      {"/__loam/stream", Json::object(), 400},
      {"/__loam/window", {{"desk", desk.page()}, {"label", "popover"}}, 200},
      {"/__loam/window", {{"desk", desk.page()}, {"label", "settings"}}, 403},
      {"/__loam/window", {{"desk", desk.page()}, {"label", 5}}, 400},
      {"/__loam/window", {{"desk", desk.page()}, {"label", ""}}, 400},
      {"/__loam/window", {{"desk", desk.page()}, {"label", std::string(65, 'm')}}, 400},
      {"/__loam/window", {{"desk", desk.page()}}, 400},
      {"/__loam/window", {{"desk", 5}, {"label", "main"}}, 400},
      {"/__loam/window", {{"desk", std::string(32, '0')}, {"label", "main"}}, 410},
      {"/__loam/window", {{"desk", main.page()}, {"label", "popover"}}, 410},
  };
  httplib::Client client("127.0.0.1", server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    auto res = client.Post(c.path, testing::page_headers(server.port(), server.token()), c.body.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  EXPECT_EQ(server.backend().page_count(), 3u);
}

// A range within a file answers its part; one past the end answers 416 with the file's size.
// Several ranges, overlapping or not, are answered with the whole file.
TEST(HostileRequests, RangesPastTheEndAreNotSatisfiable) {
  RecordingBackend server;
  httplib::Client client("127.0.0.1", server.port());
  client.set_decompress(false);
  const httplib::Headers plain = {{"Accept-Encoding", "identity"}};
  auto whole = client.Get("/", plain);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  const size_t size = whole->body.size();
  const std::string end = std::to_string(size);
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {"bytes=0-9", 206, whole->body.substr(0, 10), "bytes 0-9/" + end},
      {"bytes=-5", 206, whole->body.substr(size - 5),
       "bytes " + std::to_string(size - 5) + "-" + std::to_string(size - 1) + "/" + end},
      {"bytes=" + end + "-", 416, "", "bytes */" + end},
      {"bytes=" + std::to_string(size + 100) + "-" + std::to_string(size + 200), 416, "", "bytes */" + end},
      {"bytes=-0", 416, "", "bytes */" + end},
      {"bytes=0-9,5-14", 200, whole->body, ""},
      {"bytes=0-0,2-2", 200, whole->body, ""},
      {"bytes=" + [] {
         std::string many = "0-";
         for (int i = 0; i < 200; ++i) many += ",0-";
         return many;
       }(),
       200, whole->body, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    httplib::Headers headers = plain;
    headers.emplace("Range", c.range);
    auto res = client.Get("/", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(res->body, c.body);
    }
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    EXPECT_EQ(res->get_header_value_count("Content-Range"), c.content_range.empty() ? 0u : 1u);
  }
}

}  // namespace
}  // namespace loam_lib::web
