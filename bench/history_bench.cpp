// The history a full file holds (1,000 entries): loading it, as the interface's history list does
// on the main thread, and appending one run's entries to it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/history.hpp"
#include "core/testing/temp_dir.hpp"

namespace {

using loam_core::history::Entry;
using loam_core::history::Outcome;

// Stamps the entries and is also passed as the present time to append and trimmed, so the entries'
// ages don't depend on when the benchmark runs.
constexpr std::uint64_t kNow = 1'700'000'000;

// Newest first, one minute apart: entry 0 is at kNow, and with 1,000 entries the last is at kNow -
// 59,940, under 17 hours old.
std::vector<Entry> full_history() {
  std::vector<Entry> entries;
  for (std::uint64_t i = 0; i < loam_core::history::kMaxEntries; ++i) {
    Entry e;
    e.at = kNow - i * 60;
    e.name = "Application " + std::to_string(i);
    e.id = "/Applications/" + e.name + ".app";
    e.bundle_id = "com.example.app" + std::to_string(i);
    e.from = "1.2." + std::to_string(i);
    e.to = "1.3.0";
    e.source = "sparkle";
    // Entries 0, 7, 14 and so on carry a failure and its message; the others keep Entry's default
    // outcome.
    if (i % 7 == 0) {
      e.outcome = Outcome::failed;
      e.message = "codesign: the signature of the download is not valid";
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

void BM_LoadFullHistory(benchmark::State& state) {
  loam_core::testing::TempDir dir;
  // Written once before the timed loop, which then only reads.
  if (!loam_core::history::append(dir.path(), full_history(), kNow)) state.SkipWithError("append");
  for (auto _ : state) {
    auto entries = loam_core::history::trimmed(loam_core::history::load(dir.path()), kNow);
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_LoadFullHistory)->Unit(benchmark::kMillisecond);

void BM_AppendToFullHistory(benchmark::State& state) {
  loam_core::testing::TempDir dir;
  if (!loam_core::history::append(dir.path(), full_history(), kNow)) state.SkipWithError("append");
  // Five copies of entry 0, so each is a failure with a message, stamped kNow.
  const auto run = std::vector<Entry>(5, full_history().front());
  for (auto _ : state) {
    // Each iteration appends to the file the one before left; nothing resets it.
    if (!loam_core::history::append(dir.path(), run, kNow)) state.SkipWithError("append");
  }
}
BENCHMARK(BM_AppendToFullHistory)->Unit(benchmark::kMillisecond);

}  // namespace
