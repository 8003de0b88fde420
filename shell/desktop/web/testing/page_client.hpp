#pragma once
// The web desktop's server as tests see it: a backend whose hooks record what reaches them, and
// pages (desktop pages with their streams, windows' pages attached to them) that send numbered
// commands and read their answers and events.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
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

// A page of the web desktop: a desktop page with its stream, or the page of one window attached
// to a desktop page's stream. It sends numbered commands and reads its answers and events.
class PageClient {
 public:
  // With {"desk": true} (or any other hello, to see it refused): a desktop page that opens its
  // stream. With {"label": "main"}: the page of the window "main", on a desktop page of its own.
  // page() is empty when the stream or the window was refused.
  PageClient(int port, const std::string& token, Json hello);
  // The page of the window `label`, attached to the stream of the desktop page `desk`.
  PageClient(PageClient& desk, const std::string& label);
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  const std::string& page() const { return page_; }
  // Sends a command with the next number (or `seq`); answers the HTTP status.
  int invoke(const std::string& cmd, Json args = Json::object(), std::optional<uint64_t> seq = std::nullopt);
  uint64_t last_seq() const { return seq_; }

  // The next message of this page (answer or event), or nothing within `wait`.
  std::optional<Json> next(std::chrono::milliseconds wait = kBusyMachineWait);
  // The answer to call `seq`, keeping the other messages for next(); nothing within `wait`.
  std::optional<Json> answer(uint64_t seq, std::chrono::milliseconds wait = kBusyMachineWait);
  // Subscribes to `event` with callback handle `handler`; answers the subscription id.
  uint64_t listen(const std::string& event, uint64_t handler);

 private:
  // A desktop page's stream, read on a thread of its own; its messages sorted by the page they
  // are for. Ends when the last page on it is gone.
  struct Stream;

  void attach(const std::string& label);

  int port_;
  std::string token_;
  std::shared_ptr<Stream> stream_;
  std::string page_;
  uint64_t seq_ = 0;
};

}  // namespace loam_lib::web::testing
