#include "core/fetch/http_fetch.hpp"
#include "core/test_hooks.hpp"

#include <cstdlib>

#include "core/fetch/agent.hpp"
#include "core/util/text.hpp"

namespace loam_core::fetch {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint64_t kMaxReply = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxDownload = 8ull * 1024 * 1024 * 1024;

const char* first_set(const std::function<const char*(const char*)>& getenv,
                      std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = getenv(name);
    if (value && *value) return value;
  }
  return nullptr;
}

}  // namespace

Proxy choose_proxy(const std::function<const char*(const char*)>& getenv) {
  Proxy proxy;
  if (const char* url = first_set(getenv, {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy",
                                           "HTTP_PROXY", "http_proxy"})) {
    proxy.url = url;
  }
  if (const char* hosts = first_set(getenv, {"NO_PROXY", "no_proxy"})) proxy.no_proxy = hosts;
  return proxy;
}

Proxy proxy_from_environment() {
  return choose_proxy([](const char* name) { return std::getenv(name); });
}

AgentConfig request_agent_config() {
  AgentConfig config;
  config.overall_limit = seconds(20);
  config.max_body = kMaxReply;
  return config;
}

AgentConfig download_agent_config() {
  AgentConfig config;
  config.connect_limit = seconds(30);
  config.head_limit = seconds(60);
  config.read_limit = seconds(60);
  config.max_body = kMaxDownload;
  config.offer_gzip = false;
  config.read_buffer = 256 * 1024;
  return config;
}

AgentConfig with_user_agent(AgentConfig config) {
  config.user_agent = kUserAgent;
  return config;
}

namespace {

HttpOptions options_from_environment() {
  HttpOptions options;
  options.request.proxy = options.download.proxy = proxy_from_environment();
  test_hooks::apply(options.request);
  test_hooks::apply(options.download);
  return options;
}

}  // namespace

HttpFetch::HttpFetch() : HttpFetch(options_from_environment()) {}

HttpFetch::HttpFetch(HttpOptions options)
    : request_(std::make_unique<detail::Agent>(std::move(options.request))),
      download_(std::make_unique<detail::Agent>(std::move(options.download))),
      sleep_(std::move(options.sleep)) {}

HttpFetch::~HttpFetch() = default;

Result<std::string> HttpFetch::get(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return fail("not a web address: " + url);
  }
  std::string body;
  detail::Request request;
  request.url = url;
  request.on_data = [&body](std::string_view piece) -> detail::Verdict {
    body.append(piece);
    return std::nullopt;
  };
  if (auto done = request_->perform(request); !done) return fail(url + ": " + done.error().text);
  if (!util::is_utf8(body)) return fail(url + ": the reply is not valid UTF-8");
  return body;
}

void HttpFetch::close_idle_connections() {
  request_->close_idle();
  download_->close_idle();
}

Result<void> HttpFetch::post_json(const std::string& url, const std::string& body) {
  if (!url.starts_with("https://")) return fail("not a secure address: " + url);
  detail::Request request;
  request.url = url;
  request.https_only = true;
  request.post_body = &body;
  request.headers = {"Content-Type: application/json"};
  if (auto done = request_->perform(request); !done) return fail(url + ": " + done.error().text);
  return {};
}

}  // namespace loam_core::fetch
