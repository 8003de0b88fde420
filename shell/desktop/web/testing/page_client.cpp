/*
 * Drives the web backend from tests over real loopback HTTP. RecordingBackend starts a Backend
 * whose hooks log what they are asked and answer at once, except for commands named "hold". A
 * PageClient posts each command on a connection of its own, while answers and events come back on
 * a Stream, whose reader thread cuts the response into lines and queues each message under its
 * page id. Pages attached to one desktop page share its Stream: the mutex there guards the queues,
 * and the condition variable wakes whoever waits in open(), next() or answer().
 */
#include "shell/desktop/web/testing/page_client.hpp"

#include "shell/desktop/web/access.hpp"

namespace loam_lib::web::testing {

// The hooks use this object's other members, so backend_ is declared last: it is built after them
// and destroyed before them. A backend that cannot start throws, as a constructor has no other way
// to report it.
RecordingBackend::RecordingBackend(std::set<std::string> allowed, GuardedServer::Limits limits)
    : allowed_(std::move(allowed)),
      backend_({.port = 0,
                .policy = "default-src 'self'; connect-src 'self' ipc: http://ipc.example",
                .ipc_origin = "http://ipc.example",
                .limits = limits},
               Hooks{
                   .command =
                       [this](const std::string& label, const std::string& name, Json args, Reply reply) {
                         record({label, name, args});
                         // The call is recorded before it is held, so for a moment seen() can show
                         // a "hold" that held() does not count yet.
                         if (name == "hold") {
                           std::lock_guard lock(m_);
                           held_.emplace_back(std::move(args), std::move(reply));
                         } else if (args.contains("error")) {
                           reply(std::unexpected(args["error"].get<std::string>()));
                         } else {
                           // The reader in Stream::open() ends a message at each line break, so an
                           // answer with breaks of its own shows whether the transport keeps it in
                           // one piece.
                           reply(args.dump(2));  // spread over lines, as a pretty printer would
                         }
                       },
                   .allowed = [this](const std::string&, const std::string& name) { return allowed_.contains(name); },
                   .builtin =
                       [this](const std::string& label, const std::string& name, const Json& args, Reply reply) {
                         record({label, name, args});
                         reply("null");
                       },
                   .desk =
                       [this](const std::string& op, const Json& args, Reply reply) {
                         record({"", op, args});
                         reply("null");
                       },
                   .desk_connected = nullptr,
                   .window_exists = [](const std::string& label) { return label == "main" || label == "popover"; },
               }) {
  if (auto started = backend_.start(); !started) throw std::runtime_error(started.error());
}

void RecordingBackend::record(Seen seen) {
  std::lock_guard lock(m_);
  seen_.push_back(std::move(seen));
}

std::vector<RecordingBackend::Seen> RecordingBackend::seen() const {
  std::lock_guard lock(m_);
  return seen_;
}

size_t RecordingBackend::held() const {
  std::lock_guard lock(m_);
  return held_.size();
}

void RecordingBackend::release_held() {
  // The held replies are swapped out under the lock and answered after it is released, so a reply
  // that leads back into a hook can take m_ again.
  std::vector<std::pair<Json, Reply>> held;
  {
    std::lock_guard lock(m_);
    held.swap(held_);
  }
  for (auto& [args, reply] : held) reply(args.dump());
}

httplib::Headers page_headers(int port, const std::string& token) {
  return {{std::string(kTokenHeader), token}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
}

struct PageClient::Stream {
  explicit Stream(int port) : client("127.0.0.1", port) { client.set_read_timeout(std::chrono::seconds(60)); }
  ~Stream() {
    // stop() breaks off the request the reader is blocked in; without it join() would wait for the
    // server to end the stream.
    client.stop();
    if (reader.joinable()) reader.join();
  }

  // Opens the stream with `hello` and waits for its page id; empty when it was refused.
  std::string open(int port, const std::string& token, const Json& hello) {
    reader = std::thread([this, port, token, body = hello.dump()] {
      std::string buffer;
      httplib::Request req;
      req.method = "POST";
      req.path = "/__loam/stream";
      req.headers = page_headers(port, token);
      req.body = body;
      req.set_header("Content-Type", "application/json");
      req.content_receiver = [this, &buffer](const char* data, size_t size, uint64_t, uint64_t) {
        buffer.append(data, size);
        // A chunk may end inside a line or hold several. With "ab\ncd" and then "\n", the first
        // chunk yields "ab" and leaves "cd" in the buffer, and the second yields "cd". Empty lines
        // are skipped.
        for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
          // Parsing without exceptions turns a broken line into a discarded value, which sort()
          // drops because it is not an object.
          if (end > 0) sort(Json::parse(buffer.substr(0, end), nullptr, false));
        }
        return true;
      };
      httplib::Response res;
      httplib::Error error;
      client.send(req, res, error);
      std::lock_guard lock(m);
      // Wakes open() when the server refuses the stream, which would otherwise wait out the whole
      // of kBusyMachineWait for a page id.
      ended = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait_for(lock, kBusyMachineWait, [&] { return !desk.empty() || ended; });
    return desk;
  }

  // A window page's messages come addressed to it; the rest are the desktop page's.
  void sort(Json message) {
    if (!message.is_object()) return;
    std::lock_guard lock(m);
    // The "hello" has to come first: it sets `desk`, the key under which the desktop page's later
    // messages are filed.
    const std::string t = message.value("t", "");
    if (t == "hello")
      desk = message["page"].get<std::string>();
    else if (t == "window")
      messages[message["page"].get<std::string>()].push_back(std::move(message["message"]));
    else
      messages[desk].push_back(std::move(message));
    cv.notify_all();
  }

  httplib::Client client;
  std::thread reader;
  std::mutex m;
  std::condition_variable cv;
  std::string desk;
  std::map<std::string, std::deque<Json>> messages;  // by page id
  bool ended = false;
};

PageClient::PageClient(int port, const std::string& token, Json hello)
    : port_(port), token_(token), stream_(std::make_shared<Stream>(port)) {
  // Only a hello with a text label and no "desk" asks for a window's page. Any other is sent as it
  // stands, so a test can see how the server takes it.
  const auto label = hello.find("label");
  if (label == hello.end() || !label->is_string() || hello.contains("desk")) {
    page_ = stream_->open(port, token, hello);
    return;
  }
  // The window needs a desktop page to belong to, so that is opened first; if it is refused, page_
  // stays empty and nothing is attached.
  if (!stream_->open(port, token, {{"desk", true}}).empty()) attach(label->get<std::string>());
}

PageClient::PageClient(PageClient& desk, const std::string& label)
    : port_(desk.port_), token_(desk.token_), stream_(desk.stream_) {
  attach(label);
}

void PageClient::attach(const std::string& label) {
  httplib::Client client("127.0.0.1", port_);
  const Json body = {{"desk", stream_->desk}, {"label", label}};
  auto res = client.Post("/__loam/window", page_headers(port_, token_), body.dump(), "application/json");
  // Any failure here leaves page_ empty, which is how the caller learns of it.
  if (!res || res->status != 200) return;
  const Json answer = Json::parse(res->body, nullptr, false);
  if (answer.is_object() && answer.contains("page") && answer["page"].is_string()) page_ = answer["page"];
}

int PageClient::invoke(const std::string& cmd, Json args, std::optional<uint64_t> seq) {
  // Without `seq` the number is one above the highest sent so far, and a lower explicit number
  // does not take the count back: after 5, a call with seq 3 sends 3, and the next plain call
  // sends 6.
  const uint64_t n = seq.value_or(seq_ + 1);
  seq_ = std::max(seq_, n);
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(60));  // a large call answered on a busy machine
  Json body = {{"page", page_}, {"seq", n}, {"cmd", cmd}, {"args", std::move(args)}};
  auto res = client.Post("/__loam/invoke", page_headers(port_, token_), body.dump(), "application/json");
  // -1 stands for no HTTP response at all, as opposed to a refusal with a status.
  return res ? res->status : -1;
}

std::optional<Json> PageClient::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(stream_->m);
  // Creates an empty queue if the page has none yet. The reference stays valid while the wait
  // releases the lock, since a std::map does not move its entries when the reader thread adds
  // other pages.
  auto& mine = stream_->messages[page_];
  if (!stream_->cv.wait_for(lock, wait, [&] { return !mine.empty(); })) return std::nullopt;
  Json message = std::move(mine.front());
  mine.pop_front();
  return message;
}

std::optional<Json> PageClient::answer(uint64_t seq, std::chrono::milliseconds wait) {
  std::unique_lock lock(stream_->m);
  auto& mine = stream_->messages[page_];
  std::optional<Json> found;
  // The predicate does the taking as well: on each wake it searches the whole queue under the
  // lock, moves the matching answer out and erases it, and leaves events and other answers in
  // their order.
  stream_->cv.wait_for(lock, wait, [&] {
    for (auto it = mine.begin(); it != mine.end(); ++it)
      if (it->value("t", "") == "answer" && it->value("id", uint64_t{0}) == seq) {
        found = std::move(*it);
        mine.erase(it);
        return true;
      }
    return false;
  });
  return found;
}

uint64_t PageClient::listen(const std::string& event, uint64_t handler) {
  invoke("plugin:event|listen", {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
  // invoke() has just set seq_ to the number it sent, so this waits for that very call. A refusal
  // or a timeout gives 0.
  auto reply = answer(seq_);
  return reply && reply->value("ok", false) ? (*reply)["value"].get<uint64_t>() : 0;
}

}  // namespace loam_lib::web::testing
