// A 1 GiB download over loopback HTTPS, by HttpFetch::download and by the curl command line from
// the same server (in a child process of its own, so its work never competes with the measured
// one in this process). The two downloads run alternately in pairs, so both meet the same
// machine; reports each one's median throughput, the median of the per-pair ratios, the CPU
// each spends on a GiB, and how far this process's peak memory grew during its downloads.
// Goals: at least curl's speed (median of the pairs), memory growth under 8 MiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/goal.hpp"
#include "core/fetch/http_fetch.hpp"
#include "core/testing/forked_server.hpp"
#include "core/testing/timing.hpp"
#include "core/testing/web_server.hpp"
#include "core/util/process.hpp"

namespace {

constexpr std::size_t kSize = std::size_t{1} << 30;
constexpr std::size_t kChunk = 256 * 1024;

// Peak resident memory of this process in bytes.
double peak_rss() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024;
}

void routes(httplib::Server& server) {
  static const std::string chunk = [] {
    std::string bytes(kChunk, '\0');
    for (std::size_t i = 0; i < kChunk; ++i) bytes[i] = static_cast<char>(i * 131);
    return bytes;
  }();
  server.Get("/big.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               sink.write(chunk.data(), std::min(length, kChunk - offset % kChunk));
                               return true;
                             });
  });
}

void BM_DownloadPairs(benchmark::State& state) {
  const loam_core::testing::ForkedServer server(routes);
  const auto url = server.url("/big.bin");
  const auto ca = loam_core::testing::test_certificates().ca_file().string();
  loam_core::fetch::HttpFetch fetch(loam_core::testing::trusting());
  const double before = peak_rss();
  std::vector<double> ours, curl, ratios, ours_cpu, curl_cpu;
  for (auto _ : state) {
    std::uint64_t written = 0;
    const double own_before = loam_core::testing::cpu_seconds(RUSAGE_SELF);
    const double a = loam_core::testing::seconds_of([&] {
      auto done = fetch.download(url, "/dev/null", [&](std::uint64_t n, auto) { written = n; });
      if (!done || written != kSize) state.SkipWithError("download failed");
    });
    const double children_before = loam_core::testing::cpu_seconds(RUSAGE_CHILDREN);
    ours_cpu.push_back(loam_core::testing::cpu_seconds(RUSAGE_SELF) - own_before);
    const double b = loam_core::testing::seconds_of([&] {
      auto run = loam_core::util::run_process("/usr/bin/curl", {"-sS", "--cacert", ca, "-o", "/dev/null", url});
      if (!run || !run->status.success()) state.SkipWithError("curl failed");
    });
    curl_cpu.push_back(loam_core::testing::cpu_seconds(RUSAGE_CHILDREN) - children_before);
    state.SetIterationTime(a + b);
    ours.push_back(a);
    curl.push_back(b);
    ratios.push_back(b / a);
  }
  using loam_core::testing::median;
  const double mib = static_cast<double>(kSize >> 20);
  const double growth = (peak_rss() - before) / (1 << 20);
  state.counters["httpfetch_MiB_per_s"] = mib / median(ours);
  state.counters["curl_MiB_per_s"] = mib / median(curl);
  state.counters["median_speed_vs_curl"] = median(ratios);
  state.counters["httpfetch_cpu_s_per_GiB"] = median(ours_cpu);
  state.counters["curl_cpu_s_per_GiB"] = median(curl_cpu);
  state.counters["peak_rss_growth_MiB"] = growth;
  loam_bench::print_goal("download, HttpFetch's speed over curl's (median of pairs)", median(ratios), "x",
                         loam_bench::Goal::at_least, 1.0);
  loam_bench::print_goal("download, peak memory growth", growth, " MiB", loam_bench::Goal::below, 8);
}
BENCHMARK(BM_DownloadPairs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
