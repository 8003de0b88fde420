// Start-up of the shell with the recording desktop: `run` from the start to the end of the
// setup (the loop is asked to end before it starts, so it ends right after setup), in a home
// folder of its own. Also the resident memory of the idle shell once it has started.
// Goals: under 20 ms to the end of setup, under 30 MB resident.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "shell/app.hpp"
#include "shell/testing/test_seams.hpp"

namespace {

// VmRSS of this process in bytes.
double resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

void BM_StartToEndOfSetup(benchmark::State& state) {
  loam_lib::testing::ShellWorld world;
  for (auto _ : state) {
    loam_lib::testing::TestSeams test;
    loam_lib::testing::FakeDesktop desktop;
    desktop.exit(0);
    benchmark::DoNotOptimize(loam_lib::run(desktop, test.seams()));
  }
}
BENCHMARK(BM_StartToEndOfSetup)->Unit(benchmark::kMillisecond);

void BM_IdleShellResident(benchmark::State& state) {
  loam_lib::testing::ShellWorld world;
  loam_lib::testing::FakeDesktop desktop;
  desktop.exit(0);
  loam_lib::run(desktop, world.test.seams());
  for (auto _ : state) benchmark::DoNotOptimize(resident_bytes());
  state.counters["resident_MB"] = resident_bytes() / 1e6;
}
BENCHMARK(BM_IdleShellResident)->Iterations(1);

}  // namespace
