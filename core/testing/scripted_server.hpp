#pragma once
// A loopback socket server whose every connection runs a script, for peers that misbehave in
// ways a real web server will not: closing early, stalling, sending the wrong range, ignoring a
// range. It speaks TLS with the test certificates or plain TCP, and can act as a proxy.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/testing/web_server.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace loam_core::testing {

// One request head as read from a client: the text through its blank line.
struct ReceivedHead {
  std::string text;
  std::size_t number = 0;  // among all heads the server has read, 0 first
  // "GET /path HTTP/1.1"
  std::string request_line() const;
  // The value of a header (names match case-insensitively, value trimmed); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

class ScriptedServer {
 public:
  class Peer;
  using Script = std::function<void(Peer&)>;

  // Listens on 127.0.0.1 on a free port; each connection runs `script` on a thread of its own.
  // With certificates the connection is TLS, else plain TCP.
  explicit ScriptedServer(Script script, const TestCertificates* tls = &test_certificates());
  ~ScriptedServer();  // closes every connection and waits for the scripts
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:{port}{path}" (or "http://" without TLS).
  std::string url(std::string_view path) const;
  std::vector<ReceivedHead> heads() const;
  std::size_t connections() const { return connections_; }

  class Peer {
   public:
    // Reads the next request head; none when the client closed or the server stops.
    std::optional<ReceivedHead> read_head();
    // Reads exactly n bytes (a request body); none when the connection ended first.
    std::optional<std::string> read_bytes(std::size_t n);
    // Sends all bytes; false when the client has gone.
    bool send(std::string_view bytes);
    // Sends nothing and waits until the client closes or the server stops.
    void stall();
    // Closes the connection now (the script may go on, e.g. to return).
    void close();
    // Passes bytes both ways between the client and 127.0.0.1:port until either side closes
    // (a proxy's CONNECT tunnel; plain connections only).
    void tunnel(int port);

   private:
    friend class ScriptedServer;
    Peer(ScriptedServer& server, int fd, SSL* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
    long receive(char* data, std::size_t size);
    ScriptedServer& server_;
    int fd_;
    SSL* ssl_;
    std::string buffer_;
    bool closed_ = false;
  };

 private:
  void accept_loop();
  void serve(int fd);

  Script script_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::size_t> connections_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<ReceivedHead> heads_;
};

// A proxy script: records nothing itself (the server keeps the heads), answers CONNECT with 200
// and tunnels to the named port on 127.0.0.1; answers any other request with "via proxy".
void proxy_script(ScriptedServer::Peer& peer);

// "HTTP/1.1 {status} X\r\n{headers}\r\n" where `headers` holds lines ending in "\r\n".
std::string http_head(int status, std::string_view headers = "");

}  // namespace loam_core::testing
