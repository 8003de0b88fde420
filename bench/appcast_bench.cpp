// Reading a large appcast: 500 items, about 2 MB, each with HTML release notes.
#include <benchmark/benchmark.h>

#include <string>

#include "core/sources/sparkle.hpp"

namespace {

using loam_core::sources::sparkle::parse;

// Appends items until each one has its share of target_bytes. For 500 items and 2 << 20 bytes the
// share is 2097152 / 500 = 4194 bytes, rounded down. The count must be above zero, as it is the
// divisor.
std::string generated_appcast(int items, std::size_t target_bytes) {
  const std::size_t per_item = target_bytes / static_cast<std::size_t>(items);
  std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.example.org/xml-namespaces/sparkle" xmlns:dc="http://purl.org/dc/elements/1.1/">
<channel>
<title>Generated Changelog</title>
<link>https://example.com/appcast.xml</link>
)";
  for (int i = items; i > 0; --i) {
    // Counting down puts the newest item first, and the digits of i become the version: 437 gives
    // 4.3.7 with build 1437, and 500 gives 5.0.0 with build 1500, so no two items share a version.
    const std::string v = std::to_string(i / 100) + "." + std::to_string(i / 10 % 10) + "." + std::to_string(i % 10);
    std::string item = "<item>\n<title>Version " + v + "</title>\n<sparkle:version>" + std::to_string(1000 + i) +
                       "</sparkle:version>\n<sparkle:shortVersionString>" + v +
                       "</sparkle:shortVersionString>\n<sparkle:minimumSystemVersion>11.0</sparkle:minimumSystemVersion>\n" +
                       (i % 7 == 0 ? "<sparkle:channel>beta</sparkle:channel>\n" : "") +
                       "<pubDate>Mon, 01 Apr 2024 10:00:00 +0000</pubDate>\n<description><![CDATA[\n<h2>What&#8217;s new in " +
                       v + "</h2>\n<ul>\n";
    const std::string tail = "</ul>\n]]></description>\n<enclosure url=\"https://example.com/downloads/App-" + v +
                             ".zip\" length=\"48213456\" type=\"application/octet-stream\" sparkle:os=\"macos\" "
                             "sparkle:edSignature=\"V2hhdCBhIGxvdmVseSBzaWduYXR1cmUgdGhpcyBpcywgaXNuJ3QgaXQ/IFllcy4=\"/>\n</item>\n";
    // The tail's length is counted before it is added, so an item padded here ends at or just
    // above its share, by less than one list line.
    for (int n = 0; item.size() + tail.size() < per_item; ++n) {
      item += "<li>Fixed issue " + std::to_string(n) +
              " where exporting a large document &amp; its attachments could stall the window.</li>\n";
    }
    xml += item + tail;
  }
  xml += "</channel>\n</rss>\n";
  return xml;
}

void BM_ParseAppcast(benchmark::State& state) {
  const std::string xml = generated_appcast(500, 2 << 20);
  for (auto _ : state) {
    auto items = parse(xml);
    // The count is checked too, so a parse that dropped items could not pass for a fast one.
    if (!items || items->size() != 500) state.SkipWithError("the generated appcast did not parse");
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(xml.size()));
  state.counters["bytes"] = static_cast<double>(xml.size());
}
BENCHMARK(BM_ParseAppcast)->Unit(benchmark::kMillisecond);

}  // namespace
