/*
 * Makes the random token and decides whether a request may go on. The checks run in the order
 * host, origin, token, and the first that fails gives the reason.
 */
#include "shell/desktop/web/access.hpp"

#include <sodium.h>

#include <cstdlib>
#include <vector>

namespace loam_lib::web {

std::string random_hex(size_t size) {
  if (sodium_init() < 0) std::abort();
  std::vector<unsigned char> bytes(size);
  randombytes_buf(bytes.data(), bytes.size());
  // sodium_bin2hex also writes a terminating zero, so 32 bytes need 65 characters; pop_back then
  // leaves 64.
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();
  return hex;
}

std::string new_token() { return random_hex(32); }

std::optional<std::string> refusal(const RequestFacts& request, int port, std::string_view token, bool needs_token) {
  const std::string ip = "127.0.0.1:" + std::to_string(port), name = "localhost:" + std::to_string(port);
  if (request.host != ip && request.host != name) return "wrong host";
  if (request.origin && *request.origin != "http://" + ip && *request.origin != "http://" + name)
    return "foreign origin";
  if (needs_token) {
    if (!request.token) return "no token";
    // The lengths must match first, since sodium_memcmp reads token.size() bytes from both sides.
    if (request.token->size() != token.size() ||
        sodium_memcmp(request.token->data(), token.data(), token.size()) != 0)
      return "wrong token";
  }
  return std::nullopt;
}

}  // namespace loam_lib::web
