// The connection loop under the web desktop's server: what happens to a connection the server
// refuses, and to one no worker thread can be started for.
#include "shell/desktop/web/guarded_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

#include "shell/desktop/web/testing/raw_connection.hpp"

namespace loam_lib::web {
namespace {

using testing::RawConnection;

// A server on a free loopback port that refuses "/refused" with 403 and answers "ok" to a GET of
// any other path.
class ServerFixture {
 public:
  explicit ServerFixture(GuardedServer::StartWorker start_worker = {}) : server({}, std::move(start_worker)) {
    // Refused from its head, before any body is read, as the web desktop refuses.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/refused") return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("no", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~ServerFixture() {
    server.halt();
    server.stop();
    thread.join();
  }

  std::string get(const std::string& path) {
    RawConnection connection(port);
    connection.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return connection.read_to_end();
  }

  GuardedServer server;
  int port = 0;
  std::thread thread;
};

// A connection for which no worker thread can be started is closed unanswered, and the server
// goes on serving the next one.
TEST(GuardedServer, AConnectionWithoutAWorkerIsClosedAndTheServerGoesOn) {
  std::atomic<bool> threads_left{true};
  ServerFixture f([&](std::function<void()> work) {
    if (!threads_left) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(work));
  });
  EXPECT_TRUE(f.get("/").ends_with("ok"));

  threads_left = false;
  // Connections while idle workers may still take them; one finds none and is closed.
  bool closed_unanswered = false;
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 8 && !closed_unanswered; ++i) {
    held.push_back(std::make_unique<RawConnection>(f.port));
    held.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // a head never finished holds its worker
    const std::string answer = held.back()->read_to_end(std::chrono::milliseconds(300));
    closed_unanswered = answer.empty() && held.back()->closed();
  }
  EXPECT_TRUE(closed_unanswered);
  held.clear();

  threads_left = true;
  EXPECT_TRUE(f.get("/").ends_with("ok"));
}

// A refused request's connection is shut for sending and drained a while before it closes, so
// a client still sending the body the server will not read gets no reset: its writes go through.
TEST(GuardedServer, ARefusedRequestsConnectionClosesGently) {
  ServerFixture f;
  const std::string piece(64 * 1024, 'x');
  const size_t pieces = 8;
  RawConnection connection(f.port);
  ASSERT_TRUE(connection.send("POST /refused HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(piece.size() * pieces) + "\r\n\r\n"));
  const std::string answer = connection.read_to_end();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  EXPECT_TRUE(answer.ends_with("no")) << answer;
  // In pieces, so that a reset that arrives during one write fails the next.
  for (size_t i = 0; i < pieces; ++i) EXPECT_TRUE(connection.send(piece)) << i;
}

}  // namespace
}  // namespace loam_lib::web
