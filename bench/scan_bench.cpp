// Scanning 1,000 generated bundles, half of them with binary Info.plist files (goal: under 30 ms).
#include <benchmark/benchmark.h>

#include <plist/plist.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/goal.hpp"
#include "core/scan.hpp"
#include "core/util/plist.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/timing.hpp"

namespace {

using loam_core::testing::PlistEntry;
using loam_core::testing::PlistForm;

// The Info.plist entries of bundle i.
std::vector<PlistEntry> entries(int i) {
  const std::string n = std::to_string(i);
  return {
        {"CFBundleIdentifier", "com.example.app" + std::to_string(i % 900)},
        {"CFBundleShortVersionString", "1." + n + ".0"},
        {"CFBundleVersion", n},
        {"CFBundleName", "App " + n},
        {"CFBundleDisplayName", "Application " + n},
        {"CFBundleExecutable", "App"},
        {"CFBundleIconFile", "AppIcon"},
        {"CFBundlePackageType", "APPL"},
        {"CFBundleInfoDictionaryVersion", "6.0"},
        {"LSMinimumSystemVersion", "11.0"},
        {"NSHumanReadableCopyright", "Copyright 2024 Example. All rights reserved."},
        {"NSPrincipalClass", "NSApplication"},
        {"SUFeedURL", "https://example.com/" + n + "/appcast.xml"},
        {"SUPublicEDKey", "pY4jD6nMyS4cXyUEn3FpyZ5xTKRpqRH0yxs6TEzpa0k="},
        {"NSHighResolutionCapable", std::int64_t{1}},
  };
}

void make_tree(const std::filesystem::path& root, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    // Most bundles sit in the root, some one or two folders down; every tenth has a second copy.
    std::filesystem::path folder = root;
    if (i % 7 == 0) folder /= "Utilities";
    else if (i % 13 == 0) folder /= "Vendor/Suite";
    const auto bundle = folder / ("App " + n + ".app");
    loam_core::testing::make_bundle(bundle, entries(i), i % 2 == 0 ? PlistForm::xml : PlistForm::binary);
    loam_core::testing::write_file(bundle / "Contents/MacOS/App",
                                   loam_core::testing::macho_fat({loam_core::testing::kCpuX86_64,
                                                                  loam_core::testing::kCpuArm64}) +
                                       std::string(8192, '\0'));
    if (i % 5 == 0)
      loam_core::testing::write_file(bundle / "Contents/Resources/app-update.yml",
                                     "provider: github\nowner: example\nrepo: app" + n + "\n");
  }
}

void BM_Scan1000Bundles(benchmark::State& state) {
  loam_core::testing::TempDir tmp;
  make_tree(tmp / "Applications", 1000);
  const std::vector<std::filesystem::path> roots{tmp / "Applications", tmp / "home/Applications"};
  (void)loam_core::scan::scan(roots);  // warm-up: the tree in the page cache
  std::vector<double> rounds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto apps = loam_core::scan::scan(roots);
    rounds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (apps.size() != 900) { state.SkipWithError(("found " + std::to_string(apps.size())).c_str()); break; }
    benchmark::DoNotOptimize(apps);
  }
  state.counters["median_ms"] = loam_core::testing::median(rounds);
  loam_bench::print_goal("scan of 1,000 bundles, median", loam_core::testing::median(rounds), " ms",
                         loam_bench::Goal::below, 30);
}
// Wall time, and the processor time of every thread (the scan reads on several).
BENCHMARK(BM_Scan1000Bundles)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(50);

// One XML Info.plist of the tree, read by the scan's reader and, beside it, by libplist's own XML
// reader (which takes neither byte-order marks nor UTF-16 nor empty keys).
void BM_ParseXmlInfoPlist(benchmark::State& state) {
  const std::string bytes = loam_core::testing::info_plist(entries(500));
  for (auto _ : state) benchmark::DoNotOptimize(loam_core::util::parse_plist(bytes));
}
BENCHMARK(BM_ParseXmlInfoPlist)->Unit(benchmark::kMicrosecond);

void BM_ParseXmlInfoPlistLibplist(benchmark::State& state) {
  const std::string bytes = loam_core::testing::info_plist(entries(500));
  for (auto _ : state) {
    plist_t root = nullptr;
    plist_from_xml(bytes.data(), std::uint32_t(bytes.size()), &root);
    benchmark::DoNotOptimize(root);
    plist_free(root);
  }
}
BENCHMARK(BM_ParseXmlInfoPlistLibplist)->Unit(benchmark::kMicrosecond);

}  // namespace
