#pragma once
// cpp-httplib's server with the limits its line reader lacks. A request's head (request line and
// headers) is read under a size cap and a deadline before anything else; an answer of 400 or
// more closes its connection, so a refused request's body is never read as a request; workers
// are started as connections need them, up to a cap, so slow clients do not queue the others;
// a connection for which no worker can start waits for a worker that answers requests, within a
// count, or is closed, and the server goes on. The first two workers, one for a page's stream and
// one for requests, start before the server listens and stay, so a server without them never
// takes a connection.
//
//   GuardedServer server({});
//   server.Get("/", handler);      // as httplib::Server
//   server.start_first_workers();  // after binding, before listen_after_bind
//   server.halt(); server.stop();
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace loam_lib::web {

class GuardedServer : public httplib::Server {
 public:
  struct Limits {
    size_t head_bytes = 32 * 1024;                        // request line and headers together
    std::chrono::milliseconds head_time{5000};           // from a request's first byte to its blank line
    std::chrono::milliseconds idle_time{5000};           // an open connection waiting for a request
    std::chrono::milliseconds body_time{30000};          // reading a body, after its head
    std::chrono::milliseconds write_time{5000};          // one write to a reader that does not read
    size_t workers = 1024;                               // connections served at once
    std::chrono::milliseconds worker_idle_time{10000};   // after which a worker without work ends
    size_t waiting = 64;                                 // connections waiting when no worker can start
  };

  // Starts a worker thread; throws std::system_error when the system has no thread to give.
  using StartWorker = std::function<std::thread(std::function<void()> work)>;

  explicit GuardedServer(Limits limits, StartWorker start_worker = {});
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // After binding: lets connections wait in the kernel's queue in their hundreds, where
  // cpp-httplib leaves room for five, so that a burst of connections is not answered by the
  // client's retry a second later.
  void widen_backlog();
  // Wakes every connection waiting to read, so that stop() need not wait for their timeouts.
  void halt();
  // Starts the workers that take the first connections, before listening; throws
  // std::system_error when the system has no thread to give.
  void start_first_workers();
  // Called by a handler whose answer lasts (a page's stream): holds its worker until
  // release_worker(), so long as another worker is left for requests, starting one if need be.
  // False when none can start: the answer is then to be refused.
  static bool hold_worker();
  static void release_worker();

 private:
  bool process_and_close_socket(socket_t sock) override;

  Limits limits_;
  StartWorker start_worker_;
  std::unique_ptr<httplib::TaskQueue> first_pool_;  // until listening takes it
  int wake_fd_ = -1;  // readable once halted
};

}  // namespace loam_lib::web
