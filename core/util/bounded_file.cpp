#include "core/util/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace loam_core::util {

std::optional<std::string> read_bounded(const std::filesystem::path& file, std::size_t limit) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (std::uint64_t(st.st_size) > limit) return std::nullopt;
  std::string out;
  out.resize(std::size_t(st.st_size) + 1);  // one more, to see a file that grew
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() > limit) return std::nullopt;
      out.resize(std::min(out.size() * 2 + 8192, limit + 1));
    }
    const ssize_t got = ::read(fd, out.data() + have, out.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    have += std::size_t(got);
    // All the bytes the size promised, and a short read: the end, without one more read to see it.
    if (have < out.size() && have >= std::uint64_t(st.st_size)) break;
  }
  if (have > limit) return std::nullopt;
  out.resize(have);
  return out;
}

}  // namespace loam_core::util
