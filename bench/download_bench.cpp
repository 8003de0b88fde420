// A 1 GiB download over loopback HTTPS, by HttpFetch::download and by the curl command line from
// the same server. Reports throughput and how far peak memory grew during the download.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>

#include "core/fetch/http_fetch.hpp"
#include "core/testing/web_server.hpp"
#include "core/util/process.hpp"

namespace {

using loam_core::testing::TestWebServer;

constexpr std::size_t kSize = std::size_t{1} << 30;
constexpr std::size_t kChunk = 256 * 1024;

// Peak resident memory of this process, or of its finished children, in bytes.
double peak_rss(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024;
}

TestWebServer& server() {
  static TestWebServer* web = [] {
    auto* s = new TestWebServer();
    static const std::string chunk = [] {
      std::string bytes(kChunk, '\0');
      for (std::size_t i = 0; i < kChunk; ++i) bytes[i] = static_cast<char>(i * 131);
      return bytes;
    }();
    s->server().Get("/big.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kSize, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 sink.write(chunk.data(), std::min(length, kChunk - offset % kChunk));
                                 return true;
                               });
    });
    s->start();
    return s;
  }();
  return *web;
}

void BM_HttpFetchDownload(benchmark::State& state) {
  const auto url = server().url("/big.bin");
  loam_core::fetch::HttpFetch fetch(loam_core::testing::trusting());
  const double before = peak_rss(RUSAGE_SELF);
  std::uint64_t written = 0;
  for (auto _ : state) {
    auto done = fetch.download(url, "/dev/null", [&](std::uint64_t n, auto) { written = n; });
    if (!done || written != kSize) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_growth_MiB"] = (peak_rss(RUSAGE_SELF) - before) / (1 << 20);
}
BENCHMARK(BM_HttpFetchDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlCommandLine(benchmark::State& state) {
  const auto url = server().url("/big.bin");
  const auto ca = loam_core::testing::test_certificates().ca_file().string();
  for (auto _ : state) {
    auto run = loam_core::util::run_process("/usr/bin/curl",
                                            {"-sS", "--cacert", ca, "-o", "/dev/null", url});
    if (!run || !run->status.success()) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["curl_peak_rss_MiB"] = peak_rss(RUSAGE_CHILDREN) / (1 << 20);
}
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
