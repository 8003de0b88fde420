// HttpFetch::download: one file to disk through the download agent, resumed with range requests
// after broken connections.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/fetch/agent.hpp"
#include "core/fetch/http_fetch.hpp"
#include "core/util/json_file.hpp"
#include "core/util/paths.hpp"

namespace loam_core::fetch {
namespace {

constexpr std::uint64_t kReportEvery = 512 * 1024;
constexpr int kMaxRetries = 4;

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A plain unsigned decimal with an optional "+"; anything else is no length.
std::optional<std::uint64_t> content_length(const std::string* value) {
  if (!value) return std::nullopt;
  std::string_view text(*value);
  if (text.starts_with('+')) text.remove_prefix(1);
  return decimal(text);
}

// True when a Content-Range value is "bytes {first}-{last}/{size}" for the rest of the file
// from `first`: it must run to the end of the complete length it gives.
bool is_rest_from(const std::string* value, std::uint64_t first) {
  if (!value || !value->starts_with("bytes ")) return false;
  std::string_view text(*value);
  text.remove_prefix(6);
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  const auto from = decimal(text.substr(0, dash));
  const auto last = decimal(text.substr(dash + 1, slash - dash - 1));
  const auto size = decimal(text.substr(slash + 1));
  return from == first && last && size && *last >= first && *last + 1 == *size;
}

// What the resumed request asks the server to match: a strong entity tag, else the date.
std::optional<std::string> validator_of(const detail::Head& head) {
  if (auto tag = head.header("etag"); tag && !tag->empty() && !tag->starts_with("W/")) return *tag;
  if (auto date = head.header("last-modified"); date && !date->empty()) return *date;
  return std::nullopt;
}

std::string attempt_message(const std::string& error) {
  if (error.find("timeout") != std::string::npos) {
    return "the download stalled: the server stopped sending for a minute";
  }
  return "download interrupted: " + error;
}

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// Closes an agent's idle connections when a download is over: downloads come seldom, and a
// connection kept for the next one would stay half-closed once its server drops it.
struct IdleCloser {
  detail::Agent& agent;
  ~IdleCloser() { agent.close_idle(); }
};

// The body gathered in the read buffer and written out a whole buffer at a time: one write for
// many small pieces of the transfer.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd), buffer_(std::make_unique<char[]>(kBufferSize)) {}

  // Takes a piece; a full buffer is written out, its size passed to `on_written`.
  template <class OnWritten>
  std::optional<std::string> add(std::string_view piece, const OnWritten& on_written) {
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), kBufferSize - filled_);
      std::memcpy(buffer_.get() + filled_, piece.data(), n);
      filled_ += n;
      piece.remove_prefix(n);
      if (filled_ == kBufferSize) {
        if (auto error = flush(on_written)) return error;
      }
    }
    return std::nullopt;
  }

  // Writes out what the buffer holds.
  template <class OnWritten>
  std::optional<std::string> flush(const OnWritten& on_written) {
    std::size_t done = 0;
    while (done < filled_) {
      const ssize_t n = ::write(fd_, buffer_.get() + done, filled_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        filled_ = 0;
        return n < 0 ? util::os_error_text(errno) : "the file took no bytes";
      }
      done += static_cast<std::size_t>(n);
      on_written(static_cast<std::uint64_t>(n));
    }
    filled_ = 0;
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kBufferSize = 256 * 1024;
  int fd_;
  std::unique_ptr<char[]> buffer_;  // zero-filled
  std::size_t filled_ = 0;
};

}  // namespace

Result<void> HttpFetch::download(const std::string& url, const std::filesystem::path& destination,
                                 const Progress& progress) const {
  if (!url.starts_with("https://")) {
    return fail("refusing to download over an insecure connection: " + url);
  }
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(util::display(destination) + ": " + util::os_error_text(errno));
  FileCloser closer{fd};
  IdleCloser idle_closer{*download_};

  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> validator;  // of the answer the file's first byte came from
  for (int retries = 0;;) {
    std::optional<std::string> file_error;
    bool wrong_range = false;
    std::uint64_t last_report = received;
    const bool resuming = received > 0;

    detail::Request request;
    request.url = url;
    request.https_only = true;
    if (resuming) {
      request.headers.push_back("Range: bytes=" + std::to_string(received) + "-");
      if (validator) request.headers.push_back("If-Range: " + *validator);
    }
    request.on_head = [&](const detail::Head& head) -> detail::Verdict {
      const auto length = content_length(head.header("content-length"));
      if (head.status == 206) {
        // Only the rest that was asked for; a part is never taken for the whole file.
        if (!resuming || !is_rest_from(head.header("content-range"), received)) {
          wrong_range = true;
          return "the server sent another part of the file than asked for";
        }
      } else if (resuming) {
        // The server sends the whole file again.
        if (::ftruncate(fd, 0) != 0) return file_error = util::os_error_text(errno);
        received = 0;
      }
      if (::lseek(fd, static_cast<off_t>(received), SEEK_SET) < 0) {
        return file_error = util::os_error_text(errno);
      }
      if (received == 0) {
        total = length;
        validator = validator_of(head);
      } else if (!total && length) {
        total = received + *length;
      }
      last_report = received;
      return std::nullopt;
    };
    BufferedFile out(fd);
    const auto written = [&](std::uint64_t n) {
      received += n;
      if (received - last_report >= kReportEvery) {
        if (progress) progress(received, total);
        last_report = received;
      }
    };
    request.on_data = [&](std::string_view piece) -> detail::Verdict {
      if (auto error = out.add(piece, written)) return file_error = std::move(error);
      return std::nullopt;
    };

    const auto done = download_->perform(request);
    if (!file_error) file_error = out.flush(written);
    if (file_error) return fail(*file_error);
    std::string message;
    if (done || (done.error().closed_early && total)) {
      // The body has ended.
      if (total && received < *total) {
        message = "the connection closed early";
      } else {
        if (progress) progress(received, total);
        if (total && received != *total) return fail("download ended early");
        return {};
      }
    } else if (wrong_range) {
      // Never splice another part onto the file: start again from the first byte.
      if (::ftruncate(fd, 0) != 0) return fail(util::os_error_text(errno));
      received = 0;
      total.reset();
      validator.reset();
      message = "download interrupted: " + done.error().text;
    } else {
      message = attempt_message(done.error().text);
    }
    if (retries == kMaxRetries) return fail(message);
    ++retries;
    sleep_(std::chrono::seconds(2 * retries));
  }
}

}  // namespace loam_core::fetch
