#pragma once
// The files the web desktop serves, embedded at build time and stored Brotli-compressed: the
// page's built files and the desktop page that frames them.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace loam_lib::web {

struct EmbeddedFile {
  std::string_view path;          // as requested, "/index.html"
  std::string_view content_type;  // sent as is
  std::string_view brotli;        // the stored bytes
  std::size_t size;               // length of the served bytes
};

// The page's built files, with the transport's script tag in index.html.
std::span<const EmbeddedFile> app_files();
// The desktop page and the transport's script, under "/__loam/".
std::span<const EmbeddedFile> desk_files();

// The file for a request path, among both sets; "/" is the desktop page. Paths with a ".."
// segment or a backslash find nothing.
const EmbeddedFile* find_file(std::string_view path);

// The plain bytes of a file; empty when the stored bytes do not decompress to `size` bytes.
std::optional<std::string> plain_bytes(const EmbeddedFile& file);

// Whether an Accept-Encoding header value allows Brotli.
bool accepts_brotli(std::string_view accept_encoding);

}  // namespace loam_lib::web
