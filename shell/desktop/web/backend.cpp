#include "shell/desktop/web/backend.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>
#include <utility>

#include "shell/desktop/web/access.hpp"
#include "shell/desktop/web/assets.hpp"

namespace loam_lib::web {

namespace {

constexpr auto kHeartbeat = std::chrono::seconds(10);
// The bytes of messages written to a stream at once: a slow reader's stream is written in pieces,
// so it is known between them whether the stream was cut.
constexpr size_t kMaxPieceBytes = 64u << 10;
// Calls a page may number ahead of the one it has yet to send, and the request bytes they hold.
constexpr size_t kMaxWaitingCalls = 1024;
constexpr size_t kMaxWaitingBytes = 8u << 20;
constexpr size_t kMaxLabel = 64;
constexpr size_t kMaxBody = 8u << 20;
constexpr size_t kMaxNesting = 64;
// Open streams (desktop pages); the server's workers have room for all of them and the requests
// besides. A desktop page holds one page per window besides its own.
constexpr size_t kMaxStreams = 512;
static_assert(kMaxStreams * 2 <= GuardedServer::Limits{}.workers);

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// JSON text from the program as one line of the stream: checked, and written anew when it is
// not valid or spans lines.
std::string one_line(const std::string& text) {
  if (text.find_first_of("\r\n") == std::string::npos && Json::accept(text)) return text;
  Json value = Json::parse(text, nullptr, false);
  return value.is_discarded() ? "null" : json_text(value);
}

std::expected<Json, std::string> parse_body(const httplib::Request& req) {
  if (!nesting_within(req.body, kMaxNesting))
    return std::unexpected("JSON nested deeper than " + std::to_string(kMaxNesting) + " levels");
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::unexpected("Bad request");
  return body;
}

// A call's arguments from its request's body: an object when absent or null.
Json args_of(Json& body) {
  auto args = body.find("args");
  if (args == body.end() || args->is_null()) return Json::object();
  return std::move(*args);
}

struct Refusal {
  int status;
  std::string_view why;
};

// The requests the server reads: GET and HEAD without a body, POST with one of a stated length
// within the cap.
std::optional<Refusal> shape_refusal(const httplib::Request& req) {
  const bool post = req.method == "POST";
  if (!post && req.method != "GET" && req.method != "HEAD") return Refusal{405, "Method not allowed"};
  if (req.has_header("Transfer-Encoding") || req.get_header_value_count("Content-Length") > 1)
    return Refusal{411, "Length required"};
  const std::string length = req.get_header_value("Content-Length");
  if (!post) return length.empty() || length == "0" ? std::nullopt : std::optional(Refusal{400, "Bad request"});
  size_t n = 0;
  const char* end = length.data() + length.size();
  if (length.empty() || std::from_chars(length.data(), end, n).ptr != end) return Refusal{411, "Length required"};
  if (n > kMaxBody) return Refusal{413, "Payload too large"};
  return std::nullopt;
}

// Whether every range of a request starts within `size` bytes; a suffix range needs one byte.
bool ranges_satisfiable(const httplib::Ranges& ranges, size_t size) {
  return std::ranges::all_of(ranges, [size](const httplib::Range& r) {
    if (r.first < 0) return r.second != 0 && size > 0;
    return static_cast<size_t>(r.first) < size;
  });
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

void refuse(httplib::Response& res, int status, std::string_view why) {
  res.status = status;
  res.set_content(std::string(why), "text/plain; charset=utf-8");
}

// One message line: text of its own around a text shared by the lines of every listener of one
// event (its payload), so an event is written once however many pages listen to it.
struct Line {
  Line(std::string text) : head(std::move(text)) {}  // a line of its own text: every message but events
  Line(std::string head, std::shared_ptr<const std::string> shared, std::string tail)
      : head(std::move(head)), shared(std::move(shared)), tail(std::move(tail)) {}

  size_t size() const { return head.size() + (shared ? shared->size() : 0) + tail.size(); }
  void append_to(std::string& out) const {
    out += head;
    if (shared) out += *shared;
    out += tail;
  }

  std::string head;
  std::shared_ptr<const std::string> shared;
  std::string tail;
};

}  // namespace

// One desktop page's stream: its own messages and those of its windows' pages, in the order
// they were sent. A page that does not read them as fast as they come loses its stream, and its
// windows' pages with it, rather than the program's memory: once the messages not yet written
// would pass the bound the stream is cut, what waits is dropped, and the page connects again.
struct Backend::Stream {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Line> out;
  size_t unsent_bytes = 0;  // queued, or taken to be written and not yet written
  bool closed = false;
  bool cut = false;  // closed for passing the bound: nothing more is written

  // Queues one message line; dropped once the stream is gone. Answers whether it was queued.
  // A message is taken whatever its size while nothing else waits.
  bool send(Line line) {
    std::deque<Line> dropped;
    std::lock_guard lock(m);
    if (closed) return false;
    line.tail += '\n';
    if (unsent_bytes > 0 && line.size() > kMaxUnsentBytes - std::min(unsent_bytes, kMaxUnsentBytes)) {
      closed = cut = true;
      dropped.swap(out);
      cv.notify_all();
      return false;
    }
    unsent_bytes += line.size();
    out.push_back(std::move(line));
    cv.notify_all();
    return true;
  }

  void close() {
    std::lock_guard lock(m);
    closed = true;
    cv.notify_all();
  }

  // Writes the queued lines to `sink`, waiting for some up to the heartbeat; ends the stream
  // once it is closed. Answers false when the connection is to end at once.
  bool write_to(httplib::DataSink& sink) {
    std::deque<Line> lines;
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, kHeartbeat, [&] { return !out.empty() || closed; });
      if (cut) return false;
      if (closed) {
        lock.unlock();
        sink.done();
        return true;
      }
      lines.swap(out);
    }
    // An empty line keeps the connection alive and finds readers that have gone.
    if (lines.empty()) return sink.write("\n", 1);
    while (!lines.empty()) {
      std::string piece;
      lines.front().append_to(piece);
      lines.pop_front();
      while (!lines.empty() && piece.size() + lines.front().size() <= kMaxPieceBytes) {
        lines.front().append_to(piece);
        lines.pop_front();
      }
      if (!sink.write(piece.data(), piece.size())) return false;
      std::lock_guard lock(m);
      if (cut) return false;
      unsent_bytes -= piece.size();
    }
    return true;
  }
};

struct Backend::Page {
  struct Listener {
    std::string event;
    uint64_t handler;
  };

  std::string id;      // random, so that it cannot be guessed
  std::string label;   // empty for a desktop page
  bool desk = false;
  std::shared_ptr<Stream> stream;  // its desktop page's

  std::mutex m;
  bool closed = false;
  uint64_t next_seq = 1;
  std::map<uint64_t, Call> waiting;
  size_t waiting_bytes = 0;
  std::map<uint64_t, Listener> listeners;  // by event id
  std::set<uint64_t> sent_once;             // keys of the messages to_desk_once gave this page

  // Queues one message for this page on its stream, addressed to it when it is a window's page.
  // Answers whether it was queued.
  bool send(Line line) {
    {
      std::lock_guard lock(m);
      if (closed) return false;
    }
    if (!desk) {
      line.head = R"({"t":"window","page":")" + id + R"(","message":)" + line.head;
      line.tail += '}';
    }
    return stream->send(std::move(line));
  }

  // Forgets the page; calls still waiting for their turn are dropped.
  void close() {
    std::map<uint64_t, Call> dropped;
    std::lock_guard lock(m);
    closed = true;
    dropped.swap(waiting);
    waiting_bytes = 0;
    listeners.clear();
  }
};

std::string delivered_policy(std::string_view base, std::string_view ipc_origin, std::string_view origin) {
  std::string policy(base);
  for (size_t at = ipc_origin.empty() ? std::string::npos : policy.find(ipc_origin); at != std::string::npos;
       at = policy.find(ipc_origin, at + origin.size()))
    policy.replace(at, ipc_origin.size(), origin);
  return policy + "; frame-ancestors 'self'; base-uri 'none'; form-action 'none'";
}

bool nesting_within(std::string_view json, size_t limit) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (const char c : json) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Backend::Backend(Options options, Hooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)), server_(options_.limits, options_.start_thread) {}

Backend::~Backend() { stop(); }

std::string Backend::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Backend::address() const { return origin() + "/#" + token_; }

std::expected<void, std::string> Backend::start() {
  token_ = new_token();
  if (options_.port > 0) {
    if (!server_.bind_to_port("127.0.0.1", options_.port))
      return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(options_.port));
    port_ = options_.port;
  } else {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return std::unexpected(std::string("cannot listen on 127.0.0.1"));
  }
  server_.widen_backlog();
  policy_ = delivered_policy(options_.policy, options_.ipc_origin, origin());
  server_.set_keep_alive_max_count(1000);
  server_.set_payload_max_length(kMaxBody);
  server_.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                               {"Content-Security-Policy", policy_},
                               {"Cache-Control", "no-store"}});
  route();
  // Connections are taken only once every thread needed to answer them runs.
  try {
    server_.start_first_workers();
    dispatcher_ = options_.start_thread([this] { run_dispatcher(); });
    thread_ = options_.start_thread([this] { server_.listen_after_bind(); });
  } catch (const std::system_error& error) {
    return std::unexpected(loam_core::util::no_thread(error));
  }
  return {};
}

void Backend::stop() {
  if (stopping_.exchange(true)) return;
  std::vector<std::shared_ptr<Page>> pages;
  {
    std::lock_guard lock(pages_mutex_);
    for (auto& [id, page] : pages_) pages.push_back(page);
  }
  for (auto& page : pages) {
    page->close();
    page->stream->close();
  }
  server_.halt();
  server_.stop();
  if (thread_.joinable()) thread_.join();
  calls_cv_.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();
}

size_t Backend::page_count() const {
  std::lock_guard lock(pages_mutex_);
  return pages_.size();
}

size_t Backend::unsent_bytes() const {
  size_t total = 0;
  for (const auto& page : desk_pages()) {
    std::lock_guard lock(page->stream->m);
    total += page->stream->unsent_bytes;
  }
  return total;
}

void Backend::route() {
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const bool transport = req.method == "POST";
    const std::string token_header(kTokenHeader);
    const std::string host = req.get_header_value("Host"), origin = req.get_header_value("Origin"),
                      token = req.get_header_value(token_header.c_str());
    RequestFacts facts{host, std::nullopt, std::nullopt};
    if (req.has_header("Origin")) facts.origin = origin;
    if (req.has_header(token_header.c_str())) facts.token = token;
    if (auto why = refusal(facts, port_, token_, transport)) {
      refuse(res, 403, *why);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (auto shape = shape_refusal(req)) {
      refuse(res, shape->status, shape->why);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve_file(req, res); });
  server_.Post("/__loam/stream", [this](const httplib::Request& req, httplib::Response& res) { open_stream(req, res); });
  server_.Post("/__loam/window", [this](const httplib::Request& req, httplib::Response& res) { attach_window(req, res); });
  server_.Post("/__loam/invoke", [this](const httplib::Request& req, httplib::Response& res) { invoke(req, res); });
}

void Backend::serve_file(const httplib::Request& req, httplib::Response& res) {
  const EmbeddedFile* file = find_file(req.path);
  if (!file) return refuse(res, 404, "Not found");
  std::shared_ptr<const std::string> plain;
  std::string_view bytes = file->brotli;
  const bool brotli = accepts_brotli(req.get_header_value("Accept-Encoding"));
  if (!brotli) {
    auto decoded = plain_bytes(*file);
    if (!decoded) return refuse(res, 500, "Damaged file");
    plain = std::make_shared<const std::string>(std::move(*decoded));
    bytes = *plain;
  }
  // Several ranges are answered with the whole file, as a server may: overlapping or many small
  // ranges would cost far more to send than the request did. The request object is the server's
  // own, handed to us as const.
  if (req.ranges.size() > 1) const_cast<httplib::Request&>(req).ranges.clear();
  if (!ranges_satisfiable(req.ranges, bytes.size())) {
    // No body: the server would cut a body to the range asked for.
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(bytes.size()));
    return;
  }
  res.set_header("Vary", "Accept-Encoding");
  if (brotli) res.set_header("Content-Encoding", "br");
  // Bytes given with their length go out as they are; the server compresses only bodies.
  res.set_content_provider(bytes.size(), std::string(file->content_type).c_str(),
                           [bytes, plain](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes.data() + offset, length);
                           });
}

void Backend::open_stream(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_body(req);
  if (!body) return refuse(res, 400, body.error());
  auto desk = body->find("desk");
  if (desk == body->end() || !desk->is_boolean() || !desk->get<bool>()) return refuse(res, 400, "Bad request");
  auto page = std::make_shared<Page>();
  page->desk = true;
  page->stream = std::make_shared<Stream>();
  // The stream keeps this worker, while another answers the page's requests.
  if (!GuardedServer::hold_worker()) return refuse(res, 503, "Too many pages");
  {
    std::lock_guard lock(pages_mutex_);
    const char* refused = stopping_ ? "Stopping" : streams_ >= kMaxStreams ? "Too many pages" : nullptr;
    if (refused) {
      GuardedServer::release_worker();
      return refuse(res, 503, refused);
    }
    page->id = random_hex(16);
    pages_[page->id] = page;
    ++streams_;
  }
  page->send(json_text({{"t", "hello"}, {"page", page->id}}));

  res.set_chunked_content_provider(
      "application/x-ndjson",
      [stream = page->stream](size_t, httplib::DataSink& sink) { return stream->write_to(sink); },
      [this, stream = page->stream](bool) {
        end_stream(stream);
        GuardedServer::release_worker();
      });

  if (hooks_.desk_connected) hooks_.desk_connected();
}

void Backend::end_stream(const std::shared_ptr<Stream>& stream) {
  stream->close();
  std::vector<std::shared_ptr<Page>> ended;
  {
    std::lock_guard lock(pages_mutex_);
    std::erase_if(pages_, [&](const auto& entry) {
      if (entry.second->stream != stream) return false;
      ended.push_back(entry.second);
      return true;
    });
    --streams_;
  }
  for (auto& page : ended) page->close();
}

void Backend::attach_window(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_body(req);
  if (!body) return refuse(res, 400, body.error());
  auto desk = body->find("desk"), label = body->find("label");
  if (desk == body->end() || !desk->is_string() || label == body->end() || !label->is_string() ||
      label->get_ref<const std::string&>().empty() || label->get_ref<const std::string&>().size() > kMaxLabel)
    return refuse(res, 400, "Bad request");
  auto page = std::make_shared<Page>();
  page->label = label->get<std::string>();
  if (!hooks_.window_exists || !hooks_.window_exists(page->label)) return refuse(res, 403, "Unknown window");
  std::shared_ptr<Page> replaced;
  {
    std::lock_guard lock(pages_mutex_);
    if (stopping_) return refuse(res, 503, "Stopping");
    auto on = pages_.find(desk->get_ref<const std::string&>());
    if (on == pages_.end() || !on->second->desk) return refuse(res, 410, "No such page");
    page->stream = on->second->stream;
    // A desktop page shows one page per window: a window's page that loads again replaces the
    // one it was.
    auto same = std::ranges::find_if(pages_, [&](const auto& entry) {
      return !entry.second->desk && entry.second->stream == page->stream && entry.second->label == page->label;
    });
    if (same != pages_.end()) {
      replaced = same->second;
      pages_.erase(same);
    }
    page->id = random_hex(16);
    pages_[page->id] = page;
  }
  if (replaced) replaced->close();
  res.set_content(json_text({{"page", page->id}}), "application/json");
}

void Backend::invoke(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_body(req);
  if (!body) return refuse(res, 400, body.error());
  auto page_id = body->find("page"), seq = body->find("seq"), cmd = body->find("cmd");
  if (page_id == body->end() || !page_id->is_string() || seq == body->end() ||
      !seq->is_number_unsigned() || cmd == body->end() || !cmd->is_string())
    return refuse(res, 400, "Bad request");
  std::shared_ptr<Page> page;
  {
    std::lock_guard lock(pages_mutex_);
    auto it = pages_.find(page_id->get_ref<const std::string&>());
    if (it != pages_.end()) page = it->second;
  }
  if (!page) return refuse(res, 410, "No such page");

  const uint64_t n = seq->get<uint64_t>();
  std::lock_guard lock(page->m);
  if (page->closed) return refuse(res, 410, "No such page");
  if (n < page->next_seq || page->waiting.contains(n)) return refuse(res, 400, "Bad sequence number");
  // The call whose turn it is always runs; the ones ahead of it wait within their budget.
  Call call{page, n, cmd->get<std::string>(), Json(), std::string()};
  if (n == page->next_seq) {
    call.args = args_of(*body);
  } else {
    if (page->waiting.size() >= kMaxWaitingCalls || page->waiting_bytes + req.body.size() > kMaxWaitingBytes)
      return refuse(res, 400, "Too many calls waiting");
    call.waiting_text = req.body;
    page->waiting_bytes += req.body.size();
  }
  page->waiting.emplace(n, std::move(call));
  // Hand over every call whose turn has come, still under the page's lock so that two
  // requests of one page cannot overtake each other.
  for (auto it = page->waiting.find(page->next_seq); it != page->waiting.end();
       it = page->waiting.find(page->next_seq)) {
    page->waiting_bytes -= it->second.waiting_text.size();
    {
      std::lock_guard calls(calls_mutex_);
      calls_.push_back(std::move(it->second));
    }
    page->waiting.erase(it);
    ++page->next_seq;
  }
  calls_cv_.notify_one();
  res.status = 204;
}

void Backend::run_dispatcher() {
  for (;;) {
    Call call;
    {
      std::unique_lock lock(calls_mutex_);
      calls_cv_.wait(lock, [&] { return !calls_.empty() || stopping_; });
      if (calls_.empty()) return;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    if (!call.waiting_text.empty()) {
      // Read once already, when it arrived.
      Json body = Json::parse(std::exchange(call.waiting_text, {}), nullptr, false);
      call.args = body.is_object() ? args_of(body) : Json::object();
    }
    dispatch(std::move(call));
  }
}

void Backend::dispatch(Call call) {
  std::shared_ptr<Page> page = call.page;
  const uint64_t seq = call.seq;
  Reply reply = [page, seq](Answer answer) {
    const std::string head = "{\"t\":\"answer\",\"id\":" + std::to_string(seq);
    if (answer)
      page->send(head + ",\"ok\":true,\"value\":" + one_line(*answer) + "}");
    else
      page->send(head + ",\"ok\":false,\"error\":" + json_text(answer.error()) + "}");
  };

  try {
    if (page->desk) {
      if (hooks_.desk) return hooks_.desk(call.name, call.args, reply);
    } else if (call.name.starts_with("plugin:")) {
      if (!hooks_.allowed || !hooks_.allowed(page->label, call.name))
        return reply(std::unexpected(
            "Command " + call.name + " is not allowed in the window \"" + page->label + "\""));
      if (call.name.starts_with("plugin:event|")) return handle_event_builtin(call, reply);
      if (hooks_.builtin) return hooks_.builtin(page->label, call.name, call.args, reply);
    } else if (hooks_.command) {
      return hooks_.command(page->label, call.name, std::move(call.args), reply);
    }
    reply(std::unexpected("Command " + call.name + " not found"));
  } catch (const std::exception& e) {
    reply(std::unexpected(std::string(e.what())));
  }
}

void Backend::handle_event_builtin(const Call& call, const Reply& reply) {
  Page& page = *call.page;
  const Json& args = call.args;
  auto event = args.find("event");
  if (event == args.end() || !event->is_string())
    return reply(std::unexpected(invalid_args("event", call.name, "a text is needed")));
  if (call.name == "plugin:event|listen") {
    auto handler = args.find("handler");
    if (handler == args.end() || !handler->is_number_unsigned())
      return reply(std::unexpected(invalid_args("handler", call.name, "a number is needed")));
    const uint64_t id = next_event_id_++;
    {
      std::lock_guard lock(page.m);
      page.listeners[id] = {event->get<std::string>(), handler->get<uint64_t>()};
    }
    return reply(std::to_string(id));
  }
  if (call.name == "plugin:event|unlisten") {
    auto id = args.find("eventId");
    if (id == args.end() || !id->is_number_unsigned())
      return reply(std::unexpected(invalid_args("eventId", call.name, "a number is needed")));
    {
      std::lock_guard lock(page.m);
      auto it = page.listeners.find(id->get<uint64_t>());
      if (it != page.listeners.end() && it->second.event == event->get_ref<const std::string&>())
        page.listeners.erase(it);
    }
    return reply("null");
  }
  reply(std::unexpected("Command " + call.name + " not found"));
}

void Backend::emit(const std::string& event, const std::string& payload, const std::optional<std::string>& label) {
  std::vector<std::shared_ptr<Page>> pages;
  {
    std::lock_guard lock(pages_mutex_);
    for (auto& [id, page] : pages_)
      if (!page->desk && (!label || page->label == *label)) pages.push_back(page);
  }
  const std::string prefix = "{\"t\":\"event\",\"handler\":";
  const std::string name = json_text(event);
  const auto text = std::make_shared<const std::string>(one_line(payload));
  for (auto& page : pages) {
    std::vector<Line> lines;
    {
      std::lock_guard lock(page->m);
      for (auto& [id, listener] : page->listeners)
        if (listener.event == event)
          lines.emplace_back(prefix + std::to_string(listener.handler) + ",\"event\":{\"event\":" + name +
                                 ",\"id\":" + std::to_string(id) + ",\"payload\":",
                             text, "}}");
    }
    for (auto& line : lines) page->send(std::move(line));
  }
}

std::vector<std::shared_ptr<Backend::Page>> Backend::desk_pages() const {
  std::vector<std::shared_ptr<Page>> pages;
  std::lock_guard lock(pages_mutex_);
  for (auto& [id, page] : pages_)
    if (page->desk) pages.push_back(page);
  return pages;
}

size_t Backend::to_desk(const Json& message) {
  const std::string line = json_text({{"t", "desk"}, {"body", message}});
  return static_cast<size_t>(std::ranges::count_if(desk_pages(), [&](const auto& page) { return page->send(line); }));
}

void Backend::to_desk_once(uint64_t key, const Json& message) {
  const std::string line = json_text({{"t", "desk"}, {"body", message}});
  for (auto& page : desk_pages()) {
    {
      std::lock_guard lock(page->m);
      if (!page->sent_once.insert(key).second) continue;
    }
    page->send(line);
  }
}

void Backend::forget_once(uint64_t key) {
  for (auto& page : desk_pages()) {
    std::lock_guard lock(page->m);
    page->sent_once.erase(key);
  }
}

}  // namespace loam_lib::web
