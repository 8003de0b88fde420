/*
 * Speaks to the server over a plain blocking socket, so a test decides each byte that is sent, and
 * measures this process's memory. A connection that fails leaves fd_ at -1, and send() and
 * read_to_end() then return at once.
 */
#include "shell/desktop/web/testing/raw_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "shell/desktop/web/access.hpp"

namespace loam_lib::web::testing {

RawConnection::RawConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds a send to a peer that has stopped reading, which would otherwise block the test for
  // good.
  const timeval ten{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &ten, sizeof ten);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // makes a closed connection an error here instead of a SIGPIPE that ends the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return fd_ >= 0;
}

std::string RawConnection::read_to_end(std::chrono::milliseconds wait) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (fd_ >= 0 && !closed_) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which ends the loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // An orderly close (0) and an error such as a reset both count as closed.
    if (n <= 0) {
      closed_ = true;
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::string request_head(std::string_view method, std::string_view path, int port, std::string_view token,
                         std::string_view extra_headers) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::string head = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + host +
                     "\r\nOrigin: http://" + host + "\r\n";
  if (!token.empty()) head += std::string(kTokenHeader) + ": " + std::string(token) + "\r\n";
  // Each extra header must bring its own CRLF; the last one added here is the blank line that ends
  // the head.
  return head + std::string(extra_headers) + "\r\n";
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  // The second number in statm is the resident size in pages: 1000 pages of 4096 bytes give
  // 4096000.
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace loam_lib::web::testing
