/*
 * Checks the embedded files over HTTP against the directories they were built from, and the choice
 * of encoding directly. The first two tests each start a local server and read from it with a
 * plain client, comparing bodies, statuses and headers. The expected bodies are read from disk
 * when the test runs, so changed page files need no edits here. The last test calls accepts_brotli
 * without a server.
 */
#include "shell/desktop/web/assets.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/testing/temp_dir.hpp"
#include "shell/desktop/web/testing/page_client.hpp"

namespace loam_lib::web {
namespace {

namespace fs = std::filesystem;
using loam_core::testing::read_file;

// Decodes without knowing the output size, one 64 KiB buffer at a time. Failure gives a marker
// text instead of an error, so the comparison with the expected bytes fails and shows it.
std::string unbrotli(const std::string& bytes) {
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  size_t in_left = bytes.size();
  auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Only a full buffer goes round again. Input that ends early gives NEEDS_MORE_INPUT, which
  // leaves the loop and counts as a failure.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[65536];
    size_t out_left = sizeof buffer;
    uint8_t* next = buffer;
    result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
    // out_left is the unused rest of the buffer, so the difference is what this round wrote.
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - out_left);
  }
  BrotliDecoderDestroyInstance(state);
  return result == BROTLI_DECODER_RESULT_SUCCESS ? out : "<not brotli>";
}

// The bytes each embedded file must serve: the source file, with the transport's script in the
// head of the page's index.html.
std::vector<std::pair<std::string, std::string>> expected_files() {
  std::vector<std::pair<std::string, std::string>> files;
  // The prefix places each directory in the request paths: "index.html" in the first becomes
  // "/index.html", "ipc.js" in the second "/__loam/ipc.js".
  for (auto [dir, prefix] : {std::pair{fs::path(LOAM_EMBEDDED_APP_DIR), std::string()},
                             std::pair{fs::path(LOAM_EMBEDDED_DESK_DIR), std::string("/__loam")}}) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string rel = fs::relative(entry.path(), dir).generic_string();
      std::string bytes = read_file(entry.path());
      // Only the top-level index.html of the page gets the script; an HTML file in the desktop
      // directory has to be served unchanged.
      if (prefix.empty() && rel == "index.html")
        bytes.insert(bytes.find("</head>"), "<script src=\"/__loam/ipc.js\"></script>");
      files.emplace_back(prefix + "/" + rel, bytes);
    }
  }
  return files;
}

TEST(WebAssets, ServedBytesEqualTheBuiltFiles) {
  testing::RecordingBackend server;
  httplib::Client client("127.0.0.1", server.port());
  // Keeps the body as it was sent, so that unbrotli works on the compressed bytes themselves.
  client.set_decompress(false);
  const auto files = expected_files();
  ASSERT_GE(files.size(), 4u);  // index.html, desk.html, desk.js, ipc.js at least
  // The loop below visits only files found on disk, so an embedded file with no source would show
  // up only in this count.
  EXPECT_EQ(app_files().size() + desk_files().size(), files.size());

  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    auto compressed = client.Get(path, {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(compressed);
    EXPECT_EQ(compressed->status, 200);
    EXPECT_EQ(compressed->get_header_value("Content-Encoding"), "br");
    EXPECT_EQ(unbrotli(compressed->body), bytes);

    auto plain = client.Get(path);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_FALSE(plain->has_header("Content-Encoding"));
    EXPECT_EQ(plain->body, bytes);
    // The type describes the content, so it must not depend on the encoding chosen.
    EXPECT_EQ(plain->get_header_value("Content-Type"), compressed->get_header_value("Content-Type"));
    EXPECT_EQ(plain->get_header_value("X-Content-Type-Options"), "nosniff");
    // The policy names the port this server listens on, so the expected text is put together at
    // run time.
    EXPECT_EQ(plain->get_header_value("Content-Security-Policy"),
              "default-src 'self'; connect-src 'self' ipc: http://127.0.0.1:" + std::to_string(server.port()) +
                  "; frame-ancestors 'self'; base-uri 'none'; form-action 'none'");
  }
}

TEST(WebAssets, ContentTypesAndPaths) {
  testing::RecordingBackend server;
  httplib::Client client("127.0.0.1", server.port());
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  // An empty type marks a path that must not be found. The ".." cases are refused even where the
  // path would lead to an existing file, in plain and in percent-encoded form.
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/__loam/ipc.js", 200, "text/javascript; charset=utf-8"},
      {"/__loam/lines.js", 200, "text/javascript; charset=utf-8"},
      {"/__loam/desk.css", 200, "text/css; charset=utf-8"},
      {"/nothing.js", 404, ""},
      {"/index.html/", 404, ""},
      {"/assets/../index.html", 404, ""},
      {"/__loam/../index.html", 404, ""},
      {"/%2e%2e/index.html", 404, ""},
      {"/..%2findex.html", 404, ""},
      {"/__loam\\ipc.js", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.type.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    }
    // Checked for every case, so error answers have to carry the header too.
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
}

// Covers letter case, spaces around the semicolon, zero weights of different lengths, and names
// that merely contain "br", such as "brotli" and "xbr".
TEST(WebAssets, AcceptEncoding) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"br", true},          {"gzip, deflate, br", true}, {"BR", true},       {"br;q=0.5", true},
      {"gzip, br ; q=1", true}, {"", false},              {"gzip", false},    {"br;q=0", false},
      {"br;q=0.000", false}, {"brotli", false},           {"xbr, gzip", false},
  };
  for (const auto& [header, accepted] : cases) EXPECT_EQ(accepts_brotli(header), accepted) << header;
}

}  // namespace
}  // namespace loam_lib::web
