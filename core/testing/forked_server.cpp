#include "core/testing/forked_server.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace loam_core::testing {
namespace {

// The library listens with a short queue; the listening socket of `port` gets a long one.
void lengthen_listen_queue(int port) {
  for (int fd = 3; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t address_size = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) != 0) continue;
    if (address.sin_family == AF_INET && ntohs(address.sin_port) == port) ::listen(fd, SOMAXCONN);
  }
}

}  // namespace

ForkedServer::ForkedServer(const std::function<void(httplib::Server&)>& routes, const TestCertificates& certs) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(0);
    // Every response allocates and frees the compressor's state. Returning that memory to the
    // system each time (madvise, munmap) flushes the page tables on every processor that runs
    // a thread of this process, which slows the measuring process on the same processors.
    ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    httplib::SSLServer server(certs.cert_file().c_str(), certs.key_file().c_str());
    server.set_tcp_nodelay(true);  // no Nagle wait between the head and the body
    server.set_keep_alive_max_count(1'000'000);
    server.set_keep_alive_timeout(300);
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    routes(server);
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port > 0) lengthen_listen_queue(port);
    if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
    server.listen_after_bind();
    ::_exit(0);
  }
  ::close(fds[1]);
  if (::read(fds[0], &port_, sizeof port_) != sizeof port_ || port_ <= 0) std::abort();
  ::close(fds[0]);
}

ForkedServer::~ForkedServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string ForkedServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace loam_core::testing
