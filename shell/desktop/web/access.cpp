#include "shell/desktop/web/access.hpp"

#include <sodium.h>

#include <cstdlib>

namespace loam_lib::web {

std::string new_token() {
  if (sodium_init() < 0) std::abort();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

std::optional<std::string> refusal(const RequestFacts& request, int port, std::string_view token, bool needs_token) {
  const std::string ip = "127.0.0.1:" + std::to_string(port), name = "localhost:" + std::to_string(port);
  if (request.host != ip && request.host != name) return "wrong host";
  if (request.origin && *request.origin != "http://" + ip && *request.origin != "http://" + name)
    return "foreign origin";
  if (needs_token) {
    if (!request.token) return "no token";
    if (request.token->size() != token.size() ||
        sodium_memcmp(request.token->data(), token.data(), token.size()) != 0)
      return "wrong token";
  }
  return std::nullopt;
}

}  // namespace loam_lib::web
