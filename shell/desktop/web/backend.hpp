#pragma once
// The web desktop's server: cpp-httplib on 127.0.0.1 serving the embedded files and the pages'
// transport. Each desktop page opens one stream (a POST read with fetch) on which it receives
// its messages and those of its windows' pages, which attach to it: a browser keeps one
// connection per desktop page, however many windows it shows. Commands are short POSTs answered
// on the stream, so a long command never holds a browser connection. Commands of one page start
// in the order the page numbered them.
//
//   Backend backend({.port = 0, .policy = base_policy}, hooks);
//   if (auto started = backend.start(); !started) fail(started.error());
//   std::cout << backend.address() << "\n";   // "http://127.0.0.1:PORT/#TOKEN"
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/util/threads.hpp"
#include "shell/desktop/web/guarded_server.hpp"

namespace loam_lib::web {

using Json = nlohmann::json;
// A command's answer: a JSON value as text, or an error text that reaches the page unchanged.
using Answer = std::expected<std::string, std::string>;
// Answers a command once, from any thread.
using Reply = std::function<void(Answer)>;

struct Hooks {
  // The program's own commands, from a page in the window `label`.
  std::function<void(const std::string& label, const std::string& name, Json args, Reply reply)> command;
  // Whether pages in the window `label` may call the built-in command `name` ("plugin:window|...").
  std::function<bool(const std::string& label, const std::string& name)> allowed;
  // Allowed built-in commands outside the event module.
  std::function<void(const std::string& label, const std::string& name, const Json& args, Reply reply)> builtin;
  // Operations of the desktop page (clicks on the status item, the window frames, the Dock).
  std::function<void(const std::string& op, const Json& args, Reply reply)> desk;
  // A desktop page connected and must be told what to draw.
  std::function<void()> desk_connected;
  // Whether `label` names one of the desktop's windows; pages of other labels get no stream.
  std::function<bool(const std::string& label)> window_exists;
};

// Whether JSON text nests arrays and objects at most `limit` deep; checked before parsing, whose
// recursion would otherwise follow the input's depth.
bool nesting_within(std::string_view json, size_t limit);

// The delivered content security policy: `base` with `ipc_origin` replaced by our own origin,
// and the framing, base and form rules added.
std::string delivered_policy(std::string_view base, std::string_view ipc_origin, std::string_view origin);

class Backend {
 public:
  // A desktop page's stream is cut once the messages not yet written to it would pass this.
  static constexpr size_t kMaxUnsentBytes = 4u << 20;

  struct Options {
    int port = 0;        // 0: a free port
    std::string policy;      // the base policy, see delivered_policy
    std::string ipc_origin;  // where the base policy names the transport's origin
    GuardedServer::Limits limits{};
    // Starts the server's threads: its listener, the dispatcher of calls and the workers.
    loam_core::util::StartThread start_thread = loam_core::util::start_thread;
  };

  Backend(Options options, Hooks hooks);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own. Fails with the words of no_thread when
  // a thread the server needs to answer cannot start; then it does not listen.
  std::expected<void, std::string> start();
  // Ends every stream and the server; also done by the destructor.
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  // The address to open: the origin with the token in the fragment.
  std::string address() const;

  // Sends an event to the listeners of every page, or of the pages in the window `label`.
  // `payload` is JSON text.
  void emit(const std::string& event, const std::string& payload,
            const std::optional<std::string>& label = std::nullopt);
  // Sends a message to every connected desktop page; answers how many took it.
  size_t to_desk(const Json& message);
  // Sends a message to each connected desktop page that has not been sent the message `key` yet.
  void to_desk_once(uint64_t key, const Json& message);
  // Forgets which pages were sent the message `key`, once it is sent no more.
  void forget_once(uint64_t key);

  // Pages known: the desktop pages and their windows' pages (for tests and the benchmark).
  size_t page_count() const;
  // Bytes of messages taken for the desktop pages' streams and not yet written (for tests).
  size_t unsent_bytes() const;

 private:
  struct Stream;
  struct Page;
  struct Call {
    std::shared_ptr<Page> page;
    uint64_t seq;
    std::string name;
    Json args;
    // A call numbered ahead of its turn waits as its request's text, which costs what was sent;
    // its arguments are read from it when its turn comes.
    std::string waiting_text;
  };

  void route();
  void open_stream(const httplib::Request& req, httplib::Response& res);
  // Forgets every page on a stream that has ended.
  void end_stream(const std::shared_ptr<Stream>& stream);
  void attach_window(const httplib::Request& req, httplib::Response& res);
  void invoke(const httplib::Request& req, httplib::Response& res);
  void serve_file(const httplib::Request& req, httplib::Response& res);
  void dispatch(Call call);
  void handle_event_builtin(const Call& call, const Reply& reply);
  void run_dispatcher();
  void push(Page& page, std::string line);
  std::vector<std::shared_ptr<Page>> desk_pages() const;

  Options options_;
  Hooks hooks_;
  std::string token_;
  int port_ = 0;
  std::string policy_;
  GuardedServer server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex pages_mutex_;
  std::map<std::string, std::shared_ptr<Page>> pages_;  // by their random ids
  size_t streams_ = 0;                                    // open streams, one per desktop page
  std::atomic<uint64_t> next_event_id_{1};

  // Calls in the order they may start, run one after another by the dispatcher thread.
  std::mutex calls_mutex_;
  std::condition_variable calls_cv_;
  std::deque<Call> calls_;
  std::thread dispatcher_;
};

}  // namespace loam_lib::web
