// A page's change of the settings merged over those stored: one change that adds 80,000 ignored
// ids over 80,000 stored elsewhere, as a page that ignores a long list does, under the folder's
// lock.
// Goal: well under a second (under 250 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/goal.hpp"
#include "core/settings/change.hpp"

namespace {

using loam_core::settings::Settings;

constexpr int kIds = 80'000;

Settings ignoring(const std::string& prefix) {
  Settings settings;
  for (int i = 0; i < kIds; ++i) settings.ignored.push_back(prefix + std::to_string(i));
  return settings;
}

void BM_MergeEightyThousandAddedIds(benchmark::State& state) {
  const Settings stored = ignoring("com.elsewhere.app"), seen, wanted = ignoring("com.here.app");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto next = loam_core::settings::changed_over(stored, seen, wanted);
    benchmark::DoNotOptimize(next);
  }
  const double mean_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                         static_cast<double>(state.iterations());
  loam_bench::print_goal("80,000 ids added over 80,000 stored", mean_ms, " ms", loam_bench::Goal::below, 250);
}
BENCHMARK(BM_MergeEightyThousandAddedIds)->Unit(benchmark::kMillisecond);

}  // namespace
