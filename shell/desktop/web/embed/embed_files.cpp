// Build tool: writes a C++ source that embeds every file of a folder, Brotli-compressed, as a
// table of loam_lib::web::EmbeddedFile.
//
//   embed_files OUT.cpp FUNCTION FOLDER PREFIX [--ipc-script]
//
// FUNCTION is the table's accessor (app_files, desk_files); PREFIX is put before each file's
// path; --ipc-script inserts the transport's script tags (its stream reader, then itself) into
// the head of index.html.
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The stream reader first, then the transport that uses it.
constexpr std::string_view kIpcScriptTag =
    "<script src=\"/__loam/lines.js\"></script><script src=\"/__loam/ipc.js\"></script>";

std::string content_type(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

bool read_all(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// Puts the script tag just before </head>; false when the page has no head.
bool insert_ipc_script(std::string& html) {
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto at = lower.find("</head>");
  if (at == std::string::npos) return false;
  html.insert(at, kIpcScriptTag);
  return true;
}

std::string compress(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 64;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: embed_files OUT.cpp FUNCTION FOLDER PREFIX [--ipc-script]\n";
    return 2;
  }
  const fs::path out_path = argv[1];
  const std::string function = argv[2];
  const fs::path folder = argv[3];
  const std::string prefix = argv[4];
  const bool ipc_script = argc > 5 && std::string(argv[5]) == "--ipc-script";

  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path());
  if (ec) {
    std::cerr << "embed_files: cannot read " << folder << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end());

  std::ostringstream data, table;
  int n = 0;
  for (const auto& file : files) {
    std::string bytes;
    if (!read_all(file, bytes)) {
      std::cerr << "embed_files: cannot read " << file << "\n";
      return 1;
    }
    const std::string rel = fs::relative(file, folder).generic_string();
    if (ipc_script && rel == "index.html" && !insert_ipc_script(bytes)) {
      std::cerr << "embed_files: " << file << " has no </head>\n";
      return 1;
    }
    const std::string packed = compress(bytes);
    if (packed.empty() && !bytes.empty()) {
      std::cerr << "embed_files: cannot compress " << file << "\n";
      return 1;
    }
    data << "alignas(8) const unsigned char f" << n << "[] = {";
    for (size_t i = 0; i < packed.size(); ++i) {
      if (i % 24 == 0) data << "\n";
      data << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ",";
    }
    data << "0};\n";
    table << "    {\"" << escaped(prefix + "/" + rel) << "\", \"" << content_type(file) << "\", {reinterpret_cast<const char*>(f"
          << n << "), " << packed.size() << "}, " << bytes.size() << "},\n";
    ++n;
  }

  std::ostringstream src;
  src << "// Generated by embed_files from " << folder.generic_string() << "; do not edit.\n"
      << "#include \"shell/desktop/web/assets.hpp\"\n\nnamespace loam_lib::web {\nnamespace {\n"
      << data.str() << "const EmbeddedFile files[] = {\n"
      << table.str() << "    {\"\", \"\", {}, 0},\n};\n}  // namespace\n\n"
      << "std::span<const EmbeddedFile> " << function << "() { return {files, " << n << "}; }\n\n"
      << "}  // namespace loam_lib::web\n";

  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << src.str();
  return out.good() ? 0 : 1;
}
