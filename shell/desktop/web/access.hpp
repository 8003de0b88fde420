#pragma once
// Who may talk to the web desktop: requests must name our loopback address as Host, may come
// only from our own origin, and the transport's requests must carry the per-launch token.
#include <optional>
#include <string>
#include <string_view>

namespace loam_lib::web {

// The header that carries the token.
inline constexpr std::string_view kTokenHeader = "X-Loam-Token";

// `bytes` random bytes as hexadecimal digits.
std::string random_hex(size_t bytes);
// A fresh random token: 64 hexadecimal digits.
std::string new_token();

struct RequestFacts {
  std::string_view host;                  // the Host header
  std::optional<std::string_view> origin; // the Origin header, when sent
  std::optional<std::string_view> token;  // the token header, when sent
};

// Why a request to the server on `port` must be refused, or nothing when it may go on.
// `needs_token` is set for the transport's requests; a page's files carry no secret.
std::optional<std::string> refusal(const RequestFacts& request, int port, std::string_view token, bool needs_token);

}  // namespace loam_lib::web
