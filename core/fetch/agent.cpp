/*
 * Runs HTTP requests on libcurl for several threads at once. Agent::perform borrows a Session from
 * the idle pool, sets its options afresh, drives the transfer in a loop that adds its own time
 * limits, and gives the Session back. The libcurl callbacks and that loop share one Transfer on
 * the caller's stack: the callbacks move its phase, gather the head, pass on the body and note why
 * they stopped. Sessions share DNS and TLS session data through the share handle, while open
 * connections stay with each Session.
 */
#include "core/fetch/agent.hpp"
#include "core/fetch/root_certificates.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>

namespace loam_core::fetch::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Idle handles kept per agent; more are made when needed and dropped when given back.
constexpr std::size_t kIdleSessions = 8;

// libcurl's global setup has to come before its other calls and must not race with itself, so the
// first Agent runs it once for the whole process.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

// Uses the largest unit that divides the size exactly, so a limit is not rounded in an error text:
// 1073741824 gives "1 GiB", 1572864 gives "1572864 bytes".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes % (1024 * kMiB) == 0) return std::to_string(bytes / (1024 * kMiB)) + " GiB";
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Also cuts the line ending, so the "\r\n" that closes a head becomes empty, which on_header
// relies on. The result is a view into the given text.
std::string_view trim_http(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Selects the limit perform applies: none of its own while connecting, head_limit from the moment
// the request goes out, read_limit since the last piece of the body.
enum class Phase { connecting, head, body };

// What one request's callbacks share while libcurl runs it.
struct Transfer {
  Transfer(const AgentConfig& c, const Request& r) : config(c), request(r) {}
  const AgentConfig& config;
  const Request& request;
  Phase phase = Phase::connecting;
  Clock::time_point head_since;
  Clock::time_point last_read;
  Head current;  // the head being read
  bool in_head = false;
  Head last;  // the last complete final head
  bool have_head = false;
  bool body_started = false;
  std::uint64_t body_bytes = 0;
  std::optional<std::string> stop;  // why a callback stopped the transfer
  bool stopped_by_caller = false;

  // Returns false so that a callback can refuse and report it in one expression. The text is kept
  // here because libcurl itself would only report that a callback failed.
  bool refuse(std::string text, bool by_caller) {
    stop = std::move(text);
    stopped_by_caller = by_caller;
    return false;
  }

  // The caller sees the head once, before the first byte of its body (or at the end).
  bool start_body() {
    if (body_started) return true;
    // Set before on_head runs, so the caller is not shown the head twice, even when it refuses.
    body_started = true;
    if (!request.on_head) return true;
    if (auto verdict = request.on_head(last)) return refuse(std::move(*verdict), true);
    return true;
  }
};

// The whole text must be digits that fit: "12a", "+5", an empty text and an overflowing number all
// give none.
std::optional<std::uint64_t> plain_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// libcurl passes one header line per call, for interim answers and redirects as well as the final
// answer. Returning anything but the full size makes it abort the transfer.
size_t on_header(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  std::string_view line(buffer, total);
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new head, so headers of a redirect or interim answer do not leak
    // into the next one.
    t.current = Head{};
    t.in_head = true;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = line.substr(space + 1, 3);
      t.current.status = static_cast<long>(plain_number(code).value_or(0));
    }
    return total;
  }
  if (!t.in_head) return total;  // trailers after a chunked body
  line = trim_http(line);
  if (line.empty()) {
    t.in_head = false;
    const long status = t.current.status;
    if (status < 200) return total;  // an interim answer; the real one follows
    if (status >= 400 && status <= 599) {
      return t.refuse("http status: " + std::to_string(status), false) ? total : 0;
    }
    // An announced size above the limit is refused before the body is read; a size equal to it
    // passes, and a max_body of 0 means no limit. A missing or unreadable length goes through, and
    // on_write then counts the bytes.
    if (auto length = t.current.header("content-length"); length && t.config.max_body) {
      if (auto n = plain_number(*length); n && *n > t.config.max_body) {
        return t.refuse("the reply is larger than " + size_text(t.config.max_body), false) ? total
                                                                                           : 0;
      }
    }
    // A redirect's head arrives here too. The next answer's head replaces it, and on_request_sent
    // puts the phase back to head.
    t.last = std::move(t.current);
    t.have_head = true;
    t.phase = Phase::body;
    t.last_read = Clock::now();
    return total;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  std::string name(trim_http(line.substr(0, colon)));
  // Head::header compares names exactly, so they are stored in lower case. Repeated headers are
  // all kept, in order.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  t.current.headers.emplace_back(std::move(name), std::string(trim_http(line.substr(colon + 1))));
  return total;
}

// Counts before delivering, so the piece that crosses the limit does not reach on_data: with a
// limit of 10 and two pieces of 6 bytes, the caller sees 6. With gzip these are the unpacked
// bytes, unlike the announced length. Returning 0 stops the transfer.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  t.last_read = Clock::now();
  if (!t.start_body()) return 0;
  t.body_bytes += total;
  if (t.config.max_body && t.body_bytes > t.config.max_body) {
    t.refuse("the reply is larger than " + size_text(t.config.max_body), false);
    return 0;
  }
  if (t.request.on_data) {
    if (auto verdict = t.request.on_data({data, total})) {
      t.refuse(std::move(*verdict), true);
      return 0;
    }
  }
  return total;
}

// Called on each connection, new or reused, just before a request goes out.
int on_request_sent(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  // A followed redirect sends another request, so each hop gets the full head limit.
  t.phase = Phase::head;
  t.head_since = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// One mutex per kind of shared data, picked by its number. The access mode is ignored, so readers
// exclude each other too.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  (*static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user))[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  (*static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user))[data].unlock();
}

}  // namespace

// The pointer leads into this head's list and is good only while that list is unchanged.
const std::string* Head::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

// A multi handle with its one easy handle; the multi handle keeps the open connections.
struct Agent::Session {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  // libcurl keeps a pointer to this buffer, so it lives as long as the handle and not just for one
  // request.
  char error[CURL_ERROR_SIZE] = {};
  Session() {
    if (!multi || !easy) std::abort();
  }
  ~Session() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

Agent::Agent(AgentConfig config) : config_(std::move(config)) {
  global_init();
  share_ = curl_share_init();
  if (!share_) std::abort();
  // The share keeps the address of share_locks_, one reason an Agent must not be copied or moved.
  // The lock functions are set before any data is shared.
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, &share_locks_);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Agent::~Agent() {
  // The handles refer to the share, and libcurl does not free a share still in use. Members are
  // destroyed only after this body, which would be too late. No perform may still be running.
  idle_.clear();
  curl_share_cleanup(share_);
}

// Takes the handle returned last, whose connection is the likeliest to be still open. A new one is
// made outside the lock.
std::unique_ptr<Agent::Session> Agent::take() {
  {
    std::lock_guard lock(pool_lock_);
    if (!idle_.empty()) {
      auto session = std::move(idle_.back());
      idle_.pop_back();
      return session;
    }
  }
  return std::make_unique<Session>();
}

// Handles in use by a running perform are not in the pool, so they keep their connections and
// return with them.
void Agent::close_idle() {
  std::vector<std::unique_ptr<Session>> closing;
  {
    std::lock_guard lock(pool_lock_);
    closing.swap(idle_);
  }
  // Cleaned up outside the lock: each multi handle closes its connections.
}

void Agent::give_back(std::unique_ptr<Session> session) {
  std::lock_guard lock(pool_lock_);
  // With eight already idle the session is dropped; as a parameter it outlives the lock, so its
  // connections close after the lock is released.
  if (idle_.size() < kIdleSessions) idle_.push_back(std::move(session));
}

std::expected<void, Failure> Agent::perform(const Request& request) {
  auto session = take();
  CURL* easy = session->easy;
  // Clears the previous request's options, among them pointers to its dead Transfer and lists, but
  // leaves open connections alone.
  curl_easy_reset(easy);
  session->error[0] = '\0';
  Transfer t{config_, request};

  curl_slist* headers = nullptr;
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  // A name without a value removes the header, so libcurl does not hold back a larger POST to wait
  // for a "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  if (!config_.offer_gzip) headers = curl_slist_append(headers, "Accept-Encoding: identity");
  curl_slist* connect_to = nullptr;
  for (const auto& entry : config_.connect_to) connect_to = curl_slist_append(connect_to, entry.c_str());

  const char* protocols = request.https_only ? "https" : "http,https";
  const auto ca = config_.ca_bundle.string();
  // The certificates are not copied, so their bytes must stay in place until the transfer ends.
  curl_blob roots{const_cast<char*>(root_certificates().data()), root_certificates().size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // The same list governs redirects below, so an https_only request cannot be led to plain HTTP.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for timeouts, which does not work with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, config_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, session->error);
  // Verification is always on, against our own roots only.
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca.empty() ? nullptr : ca.c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (ca.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, ca.empty() ? nullptr : ca.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  if (ca.empty()) curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // The proxy is always chosen here, never by libcurl from the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, config_.proxy.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, config_.proxy.no_proxy.c_str());
  // Otherwise a proxy's answer to CONNECT would reach on_header and be taken for a head of the
  // real answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (config_.offer_gzip) {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (config_.overall_limit) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.overall_limit->count()));
  }
  if (config_.connect_limit) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(config_.connect_limit->count()));
  }
  if (config_.read_buffer) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(config_.read_buffer));
  }
  if (request.post_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.post_body->size()));
    // Makes the request a POST. The body is not copied and must outlive the transfer.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.post_body->data());
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_request_sent);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);

  CURLM* multi = session->multi;
  curl_multi_add_handle(multi, easy);
  std::optional<std::string> own_failure;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      own_failure = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) break;
    // Our own limits: the response head, and each read of the body.
    std::optional<Clock::time_point> deadline;
    const char* limit_name = nullptr;
    if (t.phase == Phase::head && config_.head_limit) {
      deadline = t.head_since + *config_.head_limit;
      limit_name = "timeout: receive response";
    } else if (t.phase == Phase::body && config_.read_limit) {
      deadline = t.last_read + *config_.read_limit;
      limit_name = "timeout: per read";
    }
    int wait_ms = 1000;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) {
        own_failure = limit_name;
        break;
      }
      // Rounded up so the wait does not end just before the deadline and spin: 0.4 ms left waits 1
      // ms, 2500 ms waits 1000 and looks again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
    }
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
      own_failure = curl_multi_strerror(mc);
      break;
    }
  }
  CURLcode code = CURLE_OK;
  bool done = false;
  int left = 0;
  // Read before the handle is removed, since removal discards its message. After a break from the
  // loop there may be none, and done stays false.
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE) {
      code = message->data.result;
      done = true;
    }
  }
  // Ends a transfer that is still running. Only then may the lists and the Transfer go away.
  curl_multi_remove_handle(multi, easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  // Copied now, because after give_back another thread may take the session and clear its buffer.
  std::string error_text = session->error[0] ? session->error : curl_easy_strerror(code);
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    // The caller checked the first address, so this is a redirect to a scheme not allowed here.
    char* target = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &target);
    error_text = std::string("refused a redirect to ") + (target ? target : "another scheme");
  }
  give_back(std::move(session));

  // The most specific reason comes first: a stop by this loop or by a callback would otherwise be
  // hidden behind libcurl's general error.
  if (own_failure) return std::unexpected(Failure{*own_failure});
  if (t.stop) return std::unexpected(Failure{*t.stop, t.stopped_by_caller});
  if (!done) return std::unexpected(Failure{"the transfer did not finish"});
  // A body that ended without a byte still shows its head.
  if ((code == CURLE_OK || code == CURLE_PARTIAL_FILE) && t.have_head && !t.start_body()) {
    return std::unexpected(Failure{*t.stop, true});
  }
  if (code == CURLE_OK) return {};
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // libcurl uses one code for both of its limits, so the text follows the configuration:
    // "global" whenever an overall limit is set.
    return std::unexpected(Failure{config_.overall_limit ? "timeout: global" : "timeout: connect"});
  }
  // Only a body shorter than announced sets closed_early, which lets a download resume instead of
  // failing.
  return std::unexpected(Failure{error_text, false, code == CURLE_PARTIAL_FILE});
}

}  // namespace loam_core::fetch::detail
