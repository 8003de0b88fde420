#include "shell/desktop/web/testing/page_client.hpp"

#include "shell/desktop/web/access.hpp"

namespace loam_lib::web::testing {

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
                         if (name == "hold") {
                           std::lock_guard lock(m_);
                           held_.emplace_back(std::move(args), std::move(reply));
                         } else if (args.contains("error")) {
                           reply(std::unexpected(args["error"].get<std::string>()));
                         } else {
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

PageClient::PageClient(int port, const std::string& token, Json hello)
    : port_(port), token_(token), stream_("127.0.0.1", port) {
  stream_.set_read_timeout(std::chrono::seconds(60));
  reader_ = std::thread([this, hello = std::move(hello)] {
    std::string buffer;
    httplib::Request req;
    req.method = "POST";
    req.path = "/__loam/stream";
    req.headers = page_headers(port_, token_);
    req.body = hello.dump();
    req.set_header("Content-Type", "application/json");
    req.content_receiver = [this, &buffer](const char* data, size_t size, uint64_t, uint64_t) {
      buffer.append(data, size);
      for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
        if (end == 0) continue;
        Json message = Json::parse(buffer.substr(0, end), nullptr, false);
        std::lock_guard lock(m_);
        if (message.value("t", "") == "hello")
          page_ = message["page"].get<std::string>();
        else
          messages_.push_back(std::move(message));
        cv_.notify_all();
      }
      return true;
    };
    httplib::Response res;
    httplib::Error error;
    stream_.send(req, res, error);
    std::lock_guard lock(m_);
    ended_ = true;
    cv_.notify_all();
  });
  std::unique_lock lock(m_);
  cv_.wait_for(lock, kBusyMachineWait, [&] { return !page_.empty() || ended_; });
}

PageClient::~PageClient() {
  stream_.stop();
  reader_.join();
}

int PageClient::invoke(const std::string& cmd, Json args, std::optional<uint64_t> seq) {
  const uint64_t n = seq.value_or(seq_ + 1);
  seq_ = std::max(seq_, n);
  httplib::Client client("127.0.0.1", port_);
  Json body = {{"page", page_}, {"seq", n}, {"cmd", cmd}, {"args", std::move(args)}};
  auto res = client.Post("/__loam/invoke", page_headers(port_, token_), body.dump(), "application/json");
  return res ? res->status : -1;
}

std::optional<Json> PageClient::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(m_);
  if (!cv_.wait_for(lock, wait, [&] { return !messages_.empty(); })) return std::nullopt;
  Json message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

std::optional<Json> PageClient::answer(uint64_t seq, std::chrono::milliseconds wait) {
  std::unique_lock lock(m_);
  std::optional<Json> found;
  cv_.wait_for(lock, wait, [&] {
    for (auto it = messages_.begin(); it != messages_.end(); ++it)
      if (it->value("t", "") == "answer" && it->value("id", uint64_t{0}) == seq) {
        found = std::move(*it);
        messages_.erase(it);
        return true;
      }
    return false;
  });
  return found;
}

uint64_t PageClient::listen(const std::string& event, uint64_t handler) {
  invoke("plugin:event|listen", {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
  auto reply = answer(seq_);
  return reply && reply->value("ok", false) ? (*reply)["value"].get<uint64_t>() : 0;
}

}  // namespace loam_lib::web::testing
