#pragma once
// The web desktop's server as tests see it: a backend whose hooks record what reaches them, and
// a page that opens its stream, sends numbered commands and reads its answers and events.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "shell/desktop/web/backend.hpp"

namespace loam_lib::web::testing {

using Json = nlohmann::json;

// How long a test waits for what it expects; it goes on as soon as that happens. Generous, for a
// machine busy with other work.
inline constexpr std::chrono::milliseconds kBusyMachineWait = std::chrono::seconds(60);

// A started backend on a free port. Commands answer their arguments, or reject with the text
// under "error"; commands named "hold" wait for release_held(). Built-in commands are allowed
// when named in `allowed`.
class RecordingBackend {
 public:
  struct Seen {
    std::string label;  // empty for the desktop page
    std::string name;
    Json args;
  };

  // Pages of the windows "main" and "popover" may open streams.
  explicit RecordingBackend(std::set<std::string> allowed = {"plugin:event|listen", "plugin:event|unlisten",
                                                              "plugin:window|start_dragging"},
                            GuardedServer::Limits limits = {});
  Backend& backend() { return backend_; }
  int port() const { return backend_.port(); }
  const std::string& token() const { return backend_.token(); }

  // What reached the hooks, in order.
  std::vector<Seen> seen() const;
  size_t held() const;
  void release_held();

 private:
  void record(Seen seen);

  std::set<std::string> allowed_;
  mutable std::mutex m_;
  std::vector<Seen> seen_;
  std::vector<std::pair<Json, Reply>> held_;
  Backend backend_;
};

// The headers a page sends: the token, and our own origin.
httplib::Headers page_headers(int port, const std::string& token);

class PageClient {
 public:
  // Opens the stream with `hello` ({"label": "main"} or {"desk": true}); page() is empty when
  // the stream was refused.
  PageClient(int port, const std::string& token, Json hello);
  ~PageClient();
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  const std::string& page() const { return page_; }
  // Sends a command with the next number (or `seq`); answers the HTTP status.
  int invoke(const std::string& cmd, Json args = Json::object(), std::optional<uint64_t> seq = std::nullopt);
  uint64_t last_seq() const { return seq_; }

  // The next message (answer or event), or nothing within `wait`.
  std::optional<Json> next(std::chrono::milliseconds wait = kBusyMachineWait);
  // The answer to call `seq`, keeping the other messages for next(); nothing within `wait`.
  std::optional<Json> answer(uint64_t seq, std::chrono::milliseconds wait = kBusyMachineWait);
  // Subscribes to `event` with callback handle `handler`; answers the subscription id.
  uint64_t listen(const std::string& event, uint64_t handler);

 private:
  int port_;
  std::string token_;
  httplib::Client stream_;
  std::thread reader_;
  std::string page_;
  uint64_t seq_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Json> messages_;
  bool ended_ = false;
};

}  // namespace loam_lib::web::testing
