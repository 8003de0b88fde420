// The snapshot answer with 500 stored reports, and the round trip of a small sync command from
// the page's call through the dispatcher and the main thread back to its answer.
// Goals: snapshot under 2 ms with every report changed, round trip under 20 µs. Beside the
// snapshot, the report's text writer against dumping its JSON document, alternately.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <ctime>
#include <string>
#include <vector>

#include "bench/goal.hpp"
#include "core/testing/timing.hpp"

#include "shell/commands/sync_commands.hpp"
#include "shell/testing/command_world.hpp"

namespace {

using loam_lib::testing::CommandWorld;

loam_lib::Report sample_report(int i) {
  loam_lib::Report report;
  report.id = "/Applications/App " + std::to_string(i) + ".app";
  report.app.path = report.id;
  report.app.file_name = "App " + std::to_string(i);
  report.app.name = (i % 2 ? "app " : "App ") + std::to_string(500 - i);
  report.app.bundle_id = "com.example.app" + std::to_string(i);
  report.app.version = "1.2.3";
  report.app.build = "123";
  report.app.sparkle_feed = "https://example.com/app" + std::to_string(i) + "/appcast.xml";
  report.app.icon_file = "AppIcon.icns";
  report.app.archs = {loam_core::arch::Arch::x86_64, loam_core::arch::Arch::arm64};
  report.status = loam_core::check::Status::updateAvailable;
  loam_core::check::Finding best;
  best.version = "1.3.0";
  best.is_update = true;
  best.release_notes = std::string(600, 'n');
  best.download_url = "https://example.com/app" + std::to_string(i) + "/App-1.3.0.zip";
  best.date = "2026-12-01";
  report.best = best;
  report.findings = {best};
  report.install = loam_core::check::install::Download{*best.download_url};
  return report;
}

// state.range(0): how many of the 500 reports changed since the snapshot before.
void BM_Snapshot500(benchmark::State& state) {
  CommandWorld w;
  for (int i = 0; i < 500; ++i) {
    auto report = sample_report(i);
    w.inner->reports.emplace(report.id, std::move(report));
  }
  std::size_t bytes = 0;
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    int changed = 0;
    for (auto& [id, report] : w.inner->reports) {
      if (changed++ == state.range(0)) break;
      report.hold = loam_core::check::hold::Snoozed{round};
    }
    state.ResumeTiming();
    auto answer = loam_lib::commands::snapshot(*w.inner);
    bytes = answer->size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Snapshot500)->Arg(0)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);

// Every report changed, snapshot after snapshot; and the 500 reports written by the text writer
// and by the document's dump in turn, in pairs.
void BM_SnapshotGoal(benchmark::State& state) {
  CommandWorld w;
  std::vector<loam_lib::Report> reports;
  for (int i = 0; i < 500; ++i) {
    auto report = sample_report(i);
    reports.push_back(report);
    w.inner->reports.emplace(report.id, std::move(report));
  }
  using loam_core::testing::seconds_of;
  std::vector<double> snapshots, snapshot_cpus, direct, document;
  std::uint64_t round = 0;
  for (auto _ : state) {
    ++round;
    for (auto& [id, report] : w.inner->reports) report.hold = loam_core::check::hold::Snoozed{round};
    const double cpu_before = loam_core::testing::thread_cpu_seconds();
    snapshots.push_back(seconds_of([&] { benchmark::DoNotOptimize(loam_lib::commands::snapshot(*w.inner)); }));
    snapshot_cpus.push_back(loam_core::testing::thread_cpu_seconds() - cpu_before);
    direct.push_back(seconds_of([&] {
      for (const auto& r : reports) benchmark::DoNotOptimize(loam_core::check::to_json_text(r));
    }));
    document.push_back(seconds_of([&] {
      for (const auto& r : reports) {
        benchmark::DoNotOptimize(loam_core::check::dump_compact(loam_core::check::to_json(r).value()));
      }
    }));
  }
  const double snapshot_ms = loam_core::testing::median(snapshots) * 1e3;
  state.counters["snapshot_ms"] = snapshot_ms;
  state.counters["snapshot_cpu_ms"] = loam_core::testing::median(snapshot_cpus) * 1e3;
  state.counters["writer_ms"] = loam_core::testing::median(direct) * 1e3;
  state.counters["document_dump_ms"] = loam_core::testing::median(document) * 1e3;
  state.counters["writer_speed_vs_dump"] = loam_core::testing::median(document) / loam_core::testing::median(direct);
  loam_bench::print_goal("snapshot, 500 reports changed", snapshot_ms, " ms", loam_bench::Goal::below, 2);
}
BENCHMARK(BM_SnapshotGoal)->Unit(benchmark::kMillisecond)->Iterations(101);

void BM_SyncRoundTrip(benchmark::State& state) {
  CommandWorld w;
  for (auto _ : state) {
    auto answer = w.call("host_arch");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_SyncRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
