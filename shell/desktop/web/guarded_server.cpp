#include "shell/desktop/web/guarded_server.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace loam_lib::web {

namespace {

using Clock = std::chrono::steady_clock;

// Set by the answer of a request that must end its connection, on the thread serving it.
thread_local bool t_close_connection = false;
// Set while a connection no worker could take is handed back to be closed unread.
thread_local bool t_no_worker = false;
// The pool of the worker running on this thread, if it is one.
class GrowingPool;
thread_local GrowingPool* t_pool = nullptr;

// Waits until `fd` is ready for `events`, the deadline passes or the server is halted.
bool wait_ready(int fd, short events, int wake_fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents) return false;
    return true;
  }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if ((peer ? ::getpeername : ::getsockname)(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  ip = text;
}

// One connection's bytes. While a request's head is read, bytes are handed out one at a time
// (cpp-httplib reads its lines byte by byte) and counted against the cap and the deadline; the
// head ends at its blank line ("\r\n" alone), after which the body has a deadline of its own.
class GuardedStream : public httplib::Stream {
 public:
  GuardedStream(int fd, int wake_fd, const GuardedServer::Limits& limits)
      : fd_(fd), wake_fd_(wake_fd), limits_(limits) {}

  // Waits for the next request's first byte; false when none came in time.
  bool next_request() {
    if (off_ == len_ && !wait_ready(fd_, POLLIN, wake_fd_, Clock::now() + limits_.idle_time)) return false;
    in_head_ = true;
    head_used_ = 0;
    lines_ = 0;
    line_len_ = 0;
    deadline_ = Clock::now() + limits_.head_time;
    return true;
  }

  bool is_readable() const override { return off_ < len_ || wait_ready(fd_, POLLIN, wake_fd_, deadline_); }

  bool is_writable() const override {
    return wait_ready(fd_, POLLOUT, wake_fd_, Clock::now() + limits_.write_time);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (off_ == len_) {
      if (!wait_ready(fd_, POLLIN, wake_fd_, deadline_)) return -1;
      if (!in_head_ && size >= sizeof buffer_) return ::recv(fd_, ptr, size, 0);
      const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    if (in_head_) return head_byte(ptr);
    const size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buffer_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  ssize_t head_byte(char* ptr) {
    if (++head_used_ > limits_.head_bytes) return -1;
    const char c = buffer_[off_++];
    *ptr = c;
    if (c != '\n') {
      last_ = c;
      ++line_len_;
      return 1;
    }
    if (lines_ > 0 && line_len_ == 1 && last_ == '\r') {
      in_head_ = false;
      deadline_ = Clock::now() + limits_.body_time;
    }
    ++lines_;
    line_len_ = 0;
    return 1;
  }

  int fd_;
  int wake_fd_;
  const GuardedServer::Limits& limits_;
  char buffer_[4096];
  size_t off_ = 0, len_ = 0;
  bool in_head_ = true;
  size_t head_used_ = 0, lines_ = 0, line_len_ = 0;
  char last_ = 0;
  Clock::time_point deadline_ = Clock::now();
};

// Workers started as connections need them, up to a cap; beyond it connections wait their turn.
// A worker left without work for a while ends, so a burst of connections leaves no threads behind,
// but two stay for good: one for a page's stream and one for requests. A worker a long answer
// holds (a page's stream) is held only while another is left for requests. A connection that
// needs a new worker when none can start waits for one that answers requests, within a count;
// beyond it, or when every worker is held, it is closed at once.
class GrowingPool : public httplib::TaskQueue {
 public:
  GrowingPool(const GuardedServer::Limits& limits, GuardedServer::StartWorker start)
      : max_(std::max<size_t>(limits.workers, kKeptWorkers)),
        max_waiting_(limits.waiting),
        idle_time_(limits.worker_idle_time),
        start_(std::move(start)) {}

  // Starts a worker that waits for work; throws std::system_error when none can start.
  void add_worker() {
    std::lock_guard lock(m_);
    start_worker();
  }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(m_);
      join_finished();
      jobs_.push_back(std::move(fn));
      if (jobs_.size() <= idle_ || threads_.size() >= max_) return cv_.notify_one();
      try {
        start_worker();
        return cv_.notify_one();
      } catch (const std::system_error&) {
        if (threads_.size() > held_ && jobs_.size() - idle_ <= max_waiting_) return cv_.notify_one();
        fn = std::move(jobs_.back());
        jobs_.pop_back();
      }
    }
    t_no_worker = true;
    fn();
    t_no_worker = false;
  }

  void shutdown() override {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      join_finished();
    }
    cv_.notify_all();
    // Workers end only by stopping now, and none is added, so the set is no longer touched.
    for (auto& [id, t] : threads_) t.join();
  }

  // Holds the calling worker for a long answer, starting another for requests when none would
  // be left; false when none can start.
  bool hold() {
    std::lock_guard lock(m_);
    if (threads_.size() - held_ <= 1) {
      try {
        start_worker();
      } catch (const std::system_error&) {
        return false;
      }
    }
    ++held_;
    return true;
  }

  void release() {
    std::lock_guard lock(m_);
    --held_;
  }

 private:
  static constexpr size_t kKeptWorkers = 2;

  void work() {
    t_pool = this;
    std::unique_lock lock(m_);
    for (;;) {
      const bool woken = cv_.wait_for(lock, idle_time_, [&] { return !jobs_.empty() || stopping_; });
      if (jobs_.empty()) {
        if (!stopping_ && (woken || threads_.size() <= kKeptWorkers || threads_.size() - held_ <= 1)) continue;
        --idle_;
        if (stopping_) return;
        // Ended by idleness: handed to the next enqueue to be joined, once this returns.
        auto self = threads_.find(std::this_thread::get_id());
        finished_.push_back(std::move(self->second));
        threads_.erase(self);
        return;
      }
      {
        std::function<void()> fn = std::move(jobs_.front());
        jobs_.pop_front();
        --idle_;
        lock.unlock();
        fn();
      }
      lock.lock();
      ++idle_;
    }
  }

  // Expects m_ held. A worker counts as idle from its start until it takes a job.
  void start_worker() {
    std::thread worker = start_([this] { work(); });
    const auto id = worker.get_id();
    threads_.emplace(id, std::move(worker));
    ++idle_;
  }

  // Expects m_ held.
  void join_finished() {
    for (auto& t : finished_) t.join();
    finished_.clear();
  }

  const size_t max_;
  const size_t max_waiting_;
  const std::chrono::milliseconds idle_time_;
  const GuardedServer::StartWorker start_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
  size_t idle_ = 0;
  size_t held_ = 0;  // workers held by long answers
  bool stopping_ = false;
};

// Sends what was answered, then reads and drops what the client still sends for a moment, so
// the answer reaches it before the connection closes. Costs no memory.
void close_gently(int fd, int wake_fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(200);
  char sink[4096];
  for (size_t dropped = 0; dropped < (1u << 20) && wait_ready(fd, POLLIN, wake_fd, deadline);) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

}  // namespace

GuardedServer::GuardedServer(Limits limits, StartWorker start_worker)
    : limits_(limits), start_worker_(std::move(start_worker)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!start_worker_) start_worker_ = [](std::function<void()> work) { return std::thread(std::move(work)); };
  new_task_queue = [this]() -> httplib::TaskQueue* {
    if (first_pool_) return first_pool_.release();
    return new GrowingPool(limits_, start_worker_);
  };
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status < 400) return;
    res.headers.erase("Keep-Alive");
    if (res.get_header_value("Connection") != "close") res.set_header("Connection", "close");
    t_close_connection = true;
  });
}

GuardedServer::~GuardedServer() {
  // Never listened: the first worker ends and the bound socket closes here.
  if (first_pool_) first_pool_->shutdown();
  if (const socket_t sock = svr_sock_.exchange(INVALID_SOCKET); sock != INVALID_SOCKET) ::close(sock);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void GuardedServer::widen_backlog() {
  if (const socket_t sock = svr_sock_; sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
}

void GuardedServer::halt() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void GuardedServer::start_first_workers() {
  auto pool = std::make_unique<GrowingPool>(limits_, start_worker_);
  try {
    pool->add_worker();
    pool->add_worker();
  } catch (const std::system_error&) {
    pool->shutdown();
    throw;
  }
  first_pool_ = std::move(pool);
}

bool GuardedServer::hold_worker() { return !t_pool || t_pool->hold(); }

void GuardedServer::release_worker() {
  if (t_pool) t_pool->release();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  if (t_no_worker) {
    ::close(sock);
    return true;
  }
  GuardedStream stream(sock, wake_fd_, limits_);
  bool refused = false;
  for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
    if (!stream.next_request()) break;
    t_close_connection = false;
    bool closed = false;
    const bool answered = process_request(stream, count == 1, closed, nullptr);
    refused = t_close_connection;
    if (!answered || closed || refused) break;
  }
  if (refused) close_gently(sock, wake_fd_);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

}  // namespace loam_lib::web
