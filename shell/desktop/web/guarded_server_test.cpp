// The connection loop under the web desktop's server: what happens to a connection the server
// refuses, and to one no worker thread can be started for.
#include "shell/desktop/web/guarded_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "core/testing/eventually.hpp"
#include "shell/desktop/web/testing/raw_connection.hpp"

namespace loam_lib::web {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// A server on a free loopback port that refuses "/refused" with 403, holds its worker for
// "/hold" until released (as a page's stream does), and answers "ok" to a GET of any other path.
// With `first_workers`, its first workers start before it listens, as the web desktop's do.
class ServerFixture {
 public:
  explicit ServerFixture(GuardedServer::StartWorker start_worker = {}, GuardedServer::Limits limits = {},
                         bool first_workers = false)
      : server(limits, std::move(start_worker)) {
    // Refused from its head, before any body is read, as the web desktop refuses.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/refused") return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("no", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    server.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      if (!GuardedServer::hold_worker()) {
        res.status = 503;
        return;
      }
      std::unique_lock lock(m);
      ++holding;
      cv.wait(lock, [&] { return released; });
      --holding;
      GuardedServer::release_worker();
      res.set_content("held", "text/plain");
    });
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    port = server.bind_to_any_port("127.0.0.1");
    if (first_workers) server.start_first_workers();
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~ServerFixture() {
    release();
    server.halt();
    server.stop();
    thread.join();
  }

  std::string get(const std::string& path) {
    RawConnection connection(port);
    connection.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return connection.read_to_end();
  }
  // Answers once as many "/hold" requests hold their workers.
  bool holding_now(int n) {
    return loam_core::testing::eventually([&] {
      std::lock_guard lock(m);
      return holding == n;
    });
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }

  GuardedServer server;
  int port = 0;
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  int holding = 0;
  bool released = false;
};

// Thread starts that fail as std::thread's does when the system has none to give, while
// `threads_left` is false.
GuardedServer::StartWorker starting_while(std::atomic<bool>& threads_left) {
  return [&threads_left](std::function<void()> work) {
    if (!threads_left) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(work));
  };
}

// A connection for which no worker thread can be started waits for a worker busy with a
// request, up to a count of waiting connections; beyond it, it is closed unanswered. The server
// goes on serving.
TEST(GuardedServer, AConnectionWithoutAWorkerWaitsForOneOrIsClosed) {
  std::atomic<bool> threads_left{true};
  ServerFixture f(starting_while(threads_left), {.head_time = 3000ms, .waiting = 1}, true);
  threads_left = false;
  // Heads never finished hold both workers until their deadline, which outlasts this set-up on a busy machine.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<RawConnection>(f.port));
    ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  RawConnection waiting(f.port), closed(f.port);
  ASSERT_TRUE(waiting.send(get));
  ASSERT_TRUE(closed.send(get));
  EXPECT_EQ(closed.read_to_end(), "");
  EXPECT_TRUE(closed.closed());
  EXPECT_TRUE(waiting.read_to_end().ends_with("ok"));

  threads_left = true;
  EXPECT_TRUE(f.get("/").ends_with("ok"));
}

// A worker held for a long answer leaves another for requests: a second is held only where
// another worker can start, and is refused otherwise.
TEST(GuardedServer, AWorkerIsHeldOnlyWhileAnotherAnswersRequests) {
  std::atomic<bool> threads_left{true};
  ServerFixture f(starting_while(threads_left), {}, true);
  threads_left = false;
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  RawConnection first(f.port);
  ASSERT_TRUE(first.send(hold));
  ASSERT_TRUE(f.holding_now(1));
  EXPECT_TRUE(f.get("/hold").starts_with("HTTP/1.1 503"));
  EXPECT_TRUE(f.get("/").ends_with("ok"));

  threads_left = true;
  RawConnection second(f.port);
  ASSERT_TRUE(second.send(hold));
  ASSERT_TRUE(f.holding_now(2));
  threads_left = false;
  EXPECT_TRUE(f.get("/").ends_with("ok"));
  f.release();
  EXPECT_TRUE(first.read_to_end().ends_with("held"));
  EXPECT_TRUE(second.read_to_end().ends_with("held"));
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
