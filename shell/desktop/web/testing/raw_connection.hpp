#pragma once
// A bare loopback connection to the web desktop's server, for what no browser sends: partial
// heads, endless lines, bodies that hold requests. Also this process's resident memory.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace loam_lib::web::testing {

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false once the server has closed the connection (or stopped reading
  // for ten seconds).
  bool send(std::string_view bytes);
  // What the server sends until it closes the connection or `wait` passes; closed() tells which.
  std::string read_to_end(std::chrono::milliseconds wait = std::chrono::seconds(10));
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// The head of a request from our own origin, with the token when one is given.
std::string request_head(std::string_view method, std::string_view path, int port, std::string_view token = {},
                         std::string_view extra_headers = {});

// Resident memory of this process, in bytes.
size_t resident_bytes();

}  // namespace loam_lib::web::testing
