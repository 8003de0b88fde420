/*
 * Finds an embedded file for a request path and prepares its bytes for a client. find_file comes
 * first; accepts_brotli then tells whether the stored bytes can go out as they are or plain_bytes
 * has to expand them. No state is kept between calls, and the pointer handed out refers into the
 * embedded tables.
 */
#include "shell/desktop/web/assets.hpp"

#include <brotli/decode.h>

#include <cctype>

namespace loam_lib::web {

namespace {

const EmbeddedFile* find_in(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

// Compares whole segments between slashes, so "/a/../b" is caught while "/a..b" passes.
bool has_parent_segment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

const EmbeddedFile* find_file(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\\') != std::string_view::npos || has_parent_segment(path))
    return nullptr;
  if (path == "/") path = "/__loam/desk.html";
  // The page's own files come first: a path present in both sets gives the page's.
  if (auto* f = find_in(app_files(), path)) return f;
  return find_in(desk_files(), path);
}

std::optional<std::string> plain_bytes(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  // Goes in as the room available and comes back as the bytes written: longer output fails the
  // call, shorter output fails the comparison below.
  size_t size = out.size();
  if (BrotliDecoderDecompress(file.brotli.size(), reinterpret_cast<const uint8_t*>(file.brotli.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != file.size)
    return std::nullopt;
  return out;
}

bool accepts_brotli(std::string_view accept_encoding) {
  // The views below point into this copy, so it has to outlive the loop.
  const std::string header = lower(accept_encoding);
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    size_t semi = item.find(';');
    if (trimmed(item.substr(0, semi)) != "br") continue;
    if (semi == std::string_view::npos) return true;
    // "br;q=0" refuses it; any other weight allows it.
    std::string_view param = trimmed(item.substr(semi + 1));
    if (!param.starts_with("q=")) return true;
    std::string_view q = trimmed(param.substr(2));
    // A weight made only of zeros and dots is zero: "0.5" allows Brotli, "0.000" and an empty
    // weight do not. The first "br" item decides.
    return q.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

}  // namespace loam_lib::web
