#pragma once
// The web fetcher on libcurl: texts and JSON posts through the request agent, files through the
// download agent. TLS is always verified; the request agent keeps its connections open between
// requests, while a download's connection closes when the download is over.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fetch.hpp"

namespace loam_core::fetch {

namespace detail {
class Agent;
}

// The proxy every connection of an agent goes through.
struct Proxy {
  std::string url;       // empty: connect directly
  std::string no_proxy;  // comma-separated hosts reached directly
  bool operator==(const Proxy&) const = default;
};

// The proxy named by the proxy environment variables, looked up through `getenv`.
Proxy choose_proxy(const std::function<const char*(const char*)>& getenv);
// The same for this process's environment.
Proxy proxy_from_environment();

// How one agent makes its requests.
struct AgentConfig {
  std::optional<std::chrono::milliseconds> overall_limit;  // whole request, head to last byte
  std::optional<std::chrono::milliseconds> connect_limit;
  std::optional<std::chrono::milliseconds> head_limit;  // request sent to response head
  std::optional<std::chrono::milliseconds> read_limit;  // between two pieces of the body
  std::uint64_t max_body = 0;                           // longest body read, in bytes
  bool offer_gzip = true;  // false: ask for the bytes as stored, undecoded
  std::size_t read_buffer = 0;  // bytes read at a time; 0 for the client's default
  std::string user_agent;
  Proxy proxy;
  // The root certificates server certificates are verified against: a PEM file, or, when
  // empty, the public roots built into the program.
  std::filesystem::path ca_bundle;
  // Hosts reached at another address, as "HOST:PORT:ADDRESS:PORT" (test servers on loopback).
  std::vector<std::string> connect_to;
};

// The agent of texts and posts: 20 seconds for a whole request, replies up to 64 MiB.
AgentConfig request_agent_config();
// The agent of downloads: 30 s to connect, 60 s for the response head, 60 s for each read.
AgentConfig download_agent_config();
// The configuration with the user agent of every request.
AgentConfig with_user_agent(AgentConfig config);

// Waits between download attempts.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct HttpOptions {
  AgentConfig request = with_user_agent(request_agent_config());
  AgentConfig download = with_user_agent(download_agent_config());
  Sleeper sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
};

// Bytes written so far and the expected total size, when known.
using Progress = std::function<void(std::uint64_t written, std::optional<std::uint64_t> total)>;

class HttpFetch : public Fetch, public Post {
 public:
  // Both agents with the proxy of the environment as it is now.
  HttpFetch();
  explicit HttpFetch(HttpOptions options);
  ~HttpFetch() override;
  HttpFetch(const HttpFetch&) = delete;
  HttpFetch& operator=(const HttpFetch&) = delete;

  // The body of an "https://" or "http://" URL as UTF-8 text.
  Result<std::string> get(const std::string& url) override;
  // POSTs a JSON body to an "https://" URL; the reply's body is not read.
  Result<void> post_json(const std::string& url, const std::string& body) override;
  // Closes both agents' idle connections; requests in flight keep theirs.
  void close_idle_connections() override;
  // Copies an "https://" URL into `destination`, resuming after broken connections, and closes
  // the idle download connections at its end. Several threads may download at once through one
  // shared fetcher.
  Result<void> download(const std::string& url, const std::filesystem::path& destination,
                        const Progress& progress) const;

 private:
  std::unique_ptr<detail::Agent> request_;
  std::unique_ptr<detail::Agent> download_;
  Sleeper sleep_;
};

}  // namespace loam_core::fetch
