/*
 * Runs a loopback HTTP or HTTPS server whose behaviour on each connection is a function given by
 * the test. An acceptor thread starts one worker per connection, which makes the TLS handshake if
 * certificates were given, runs the script on a Peer and closes the socket. A Peer reads through
 * one buffer, so bytes that arrive early wait for the next read. A mutex shared by the threads
 * guards the recorded heads and open descriptors. Destruction ends the acceptor first, then shuts
 * down the open sockets so that blocked workers return and can be joined.
 */
#include "core/testing/scripted_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace loam_core::testing {
namespace {

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may accept only part of the bytes, so the loop continues with the rest. MSG_NOSIGNAL
    // turns a closed connection into an error return instead of a signal.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string ReceivedHead::request_line() const { return text.substr(0, text.find("\r\n")); }

std::optional<std::string> ReceivedHead::header(std::string_view name) const {
  std::string_view rest(text);
  rest.remove_prefix(std::min(rest.size(), rest.find("\r\n") + 2));
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    auto line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    auto colon = line.find(':');
    // The blank line that ends the head has no colon and is passed over here too.
    if (colon == std::string_view::npos) continue;
    auto key = line.substr(0, colon);
    // Header names match without regard to case, and the first of several equal names wins.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return std::string(trim_spaces(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

std::string http_head(int status, std::string_view headers) {
  // Each header passed in must end with its own \r\n; the last \r\n added here is the blank line
  // that closes the head.
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(headers) + "\r\n";
}

ScriptedServer::ScriptedServer(Script script, const TestCertificates* tls)
    : script_(std::move(script)) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL, so a client that has left would otherwise
  // kill the test process. The setting holds for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, tls->cert_file().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, tls->key_file().c_str(), SSL_FILETYPE_PEM) != 1) {
      std::abort();
    }
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 in the bind, so the system picks a free one, and getsockname writes it
  // back into address.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has ended no worker can be added, so workers_ is walked below without the
  // lock.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
  ::close(listener_);
  if (ctx_) SSL_CTX_free(ctx_);
}

std::string ScriptedServer::url(std::string_view path) const {
  return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::vector<ReceivedHead> ScriptedServer::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void ScriptedServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal or a connection dropped before it was accepted does not end the loop; other
      // errors do, including the one caused by shutting down the listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    // The flag may have been set while accept4 was returning; such a connection is closed without
    // a worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ++connections_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedServer::serve(int fd) {
  SSL* ssl = nullptr;
  bool ready = true;
  if (ctx_) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    ready = SSL_accept(ssl) == 1;
    ERR_clear_error();
  }
  Peer peer(*this, fd, ssl);
  // Overlapping connections run the script on several threads at once, so state it shares between
  // them needs its own locking.
  if (ready) script_(peer);
  // close() still uses ssl, so SSL_free comes after it; if the script has closed the peer already,
  // this call does nothing.
  peer.close();
  if (ssl) SSL_free(ssl);
}

long ScriptedServer::Peer::receive(char* data, std::size_t size) {
  if (closed_) return 0;
  if (ssl_) {
    int n = SSL_read(ssl_, data, static_cast<int>(size));
    if (n <= 0) ERR_clear_error();
    return n;
  }
  return ::recv(fd_, data, size, 0);
}

std::optional<ReceivedHead> ScriptedServer::Peer::read_head() {
  char chunk[4096];
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    long n = receive(chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  // The four bytes of the separator belong to the head. For "GET / HTTP/1.1\r\n\r\nabc", end is
  // 14, the head takes 18 bytes and "abc" stays in the buffer.
  ReceivedHead head{buffer_.substr(0, end + 4), 0};
  buffer_.erase(0, end + 4);
  std::lock_guard lock(server_.mutex_);
  // Taken before the push, the number is the head's index in heads(), counted from 0 across all
  // connections.
  head.number = server_.heads_.size();
  server_.heads_.push_back(head);
  return head;
}

std::optional<std::string> ScriptedServer::Peer::read_bytes(std::size_t n) {
  char chunk[4096];
  while (buffer_.size() < n) {
    long got = receive(chunk, sizeof chunk);
    // When the client ends early, the bytes received so far remain in the buffer.
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  std::string bytes = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return bytes;
}

bool ScriptedServer::Peer::send(std::string_view bytes) {
  if (closed_) return false;
  if (!ssl_) return send_all_fd(fd_, bytes);
  while (!bytes.empty()) {
    // SSL_write takes an int length, so a call gets at most 1 MiB (1 << 20 bytes).
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ScriptedServer::Peer::stall() {
  char chunk[4096];
  // Input is thrown away until the client leaves or the server's destructor shuts the socket down.
  while (receive(chunk, sizeof chunk) > 0) {
  }
}

void ScriptedServer::Peer::close() {
  if (closed_) return;
  closed_ = true;
  if (ssl_) {
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  {
    std::lock_guard lock(server_.mutex_);
    auto& fds = server_.open_fds_;
    // The descriptor leaves the list before it is closed; its number could be reused at once, and
    // the destructor would then shut down a stranger's socket.
    fds.erase(std::remove(fds.begin(), fds.end(), fd_), fds.end());
  }
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

void ScriptedServer::Peer::tunnel(int port) {
  int target = connect_loopback(port);
  if (target < 0) return;
  // Bytes the client sent right behind its CONNECT head are already in the buffer and must reach
  // the target first.
  if (!send_all_fd(target, buffer_)) {
    ::close(target);
    return;
  }
  buffer_.clear();
  char chunk[16384];
  pollfd fds[2] = {{fd_, POLLIN, 0}, {target, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, not just POLLIN: after a hangup or error recv returns 0 or less, which
    // ends the tunnel for both directions.
    if (fds[0].revents) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0 || !send_all_fd(target, {chunk, static_cast<std::size_t>(n)})) break;
    }
    if (fds[1].revents) {
      ssize_t n = ::recv(target, chunk, sizeof chunk, 0);
      if (n <= 0 || !send_all_fd(fd_, {chunk, static_cast<std::size_t>(n)})) break;
    }
  }
  ::close(target);
}

void proxy_script(ScriptedServer::Peer& peer) {
  auto head = peer.read_head();
  if (!head) return;
  auto line = head->request_line();
  if (line.starts_with("CONNECT ")) {
    auto colon = line.rfind(':');
    // In "CONNECT example.com:443 HTTP/1.1" the last colon precedes the port, and atoi stops at
    // the space, giving 443. The host is ignored, as tunnel() connects to loopback.
    int port = std::atoi(line.c_str() + colon + 1);
    if (!peer.send("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    peer.tunnel(port);
    return;
  }
  // The length 9 is that of "via proxy" and must change with it.
  peer.send(http_head(200, "Content-Length: 9\r\nConnection: close\r\n") + "via proxy");
}

}  // namespace loam_core::testing
