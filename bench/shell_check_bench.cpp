// A full check run of 500 applications through run_check with the recording desktop, beside
// Checker::check_all alone over the same applications in the same run. The bundles lie in a
// home folder of their own; appcasts and Electron feeds come from a loopback web server (in a
// child process, so its work is not counted here); the cask index is answered from memory.
// Goal: the shell (environment, scan, events, storing, announcing, menu bar) adds under 10%
// wall time to the checks themselves. A scan followed by the checker is timed beside both, to
// show how much of the difference the scan alone makes.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/feed_server.hpp"
#include "bench/goal.hpp"
#include "core/check/checker.hpp"
#include "core/fetch/http_fetch.hpp"
#include "core/platform.hpp"
#include "core/scan.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/fake_fetch.hpp"
#include "core/testing/forked_server.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/timing.hpp"
#include "core/testing/web_server.hpp"
#include "shell/check_run.hpp"
#include "shell/testing/test_seams.hpp"

namespace {

using namespace loam_core;

constexpr int kApps = 500;
const std::string kCaskUrl = std::string("https://") + LOAM_HOMEBREW_HOST + "/api/cask.json";

std::string appcast(int app) {
  std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>)";
  for (int v = 1; v <= 15; ++v) {
    const std::string version = "2." + std::to_string(v);
    xml += "<item><title>Version " + version + "</title><sparkle:version>" + std::to_string(100 + v) +
           "</sparkle:version><sparkle:shortVersionString>" + version +
           "</sparkle:shortVersionString><description><![CDATA[<ul><li>Fixed item " + std::to_string(app) +
           " &amp; more</li></ul>]]></description><enclosure url=\"https://dl.example.com/app" + std::to_string(app) +
           "-" + version + ".zip\" length=\"12345678\" type=\"application/octet-stream\"/></item>\n";
  }
  return xml + "</channel></rss>\n";
}

std::string latest_mac(int app) {
  return "version: 3." + std::to_string(app % 7) + ".0\npath: App-" + std::to_string(app) +
         ".zip\nsha512: abc\nreleaseDate: '2024-01-01T10:00:00.000Z'\n";
}

void routes(httplib::Server& server) { loam_bench::feed_routes(server, appcast, latest_mac); }

// 500 bundles in a home folder: Sparkle feeds, Electron feeds and some with neither.
struct World {
  World() : home_env("HOME", home.path().c_str()) {
    const std::string base = server.url("");
    for (int i = 0; i < kApps; ++i) {
      const auto bundle = home / ("Applications/Bench App " + std::to_string(i) + ".app");
      std::vector<testing::PlistEntry> entries{{"CFBundleIdentifier", "com.bench.app" + std::to_string(i)},
                                               {"CFBundleShortVersionString", "2.3"},
                                               {"CFBundleVersion", "103"}};
      if (i % 10 < 6) entries.push_back({"SUFeedURL", base + "/appcast/" + std::to_string(i) + ".xml"});
      testing::make_bundle(bundle, entries);
      if (i % 10 == 6 || i % 10 == 7 || i % 10 == 8) {
        testing::write_file(bundle / "Contents/Resources/app-update.yml",
                            "provider: generic\nurl: " + base + "/electron/" + std::to_string(i) + "/\n");
      }
    }
    fixed.set_body(kCaskUrl, "[]");
  }

  testing::ForkedServer server{routes};
  testing::TempDir home;
  testing::ScopedEnv home_env;
  testing::FakeFetch fixed;
};

fetch::HttpFetch& loopback() {
  static auto* web = new fetch::HttpFetch(testing::trusting());
  return *web;
}

void check_alone(World& w, const std::vector<app::InstalledApp>& apps) {
  check::Checker checker(std::make_unique<loam_bench::LoopbackRouter>(loopback(), w.fixed), platform::environment());
  checker.check_all(apps, [](const app::InstalledApp&) { return check::CheckOptions{}; }, loam_lib::kCheckWorkers,
                    [](check::Report r) { benchmark::DoNotOptimize(r); });
}

World& world() {
  static World* w = [] {
    auto* made = new World;
    check_alone(*made, scan::scan(scan::default_roots()));  // the server and the connections warm up
    return made;
  }();
  return *w;
}

// One shell, fresh for each round, as the application builds it: nothing cached from the round before.
struct FreshShell {
  explicit FreshShell(World& w)
      : inner(std::make_shared<loam_lib::Inner>(
            test.seams(), std::make_unique<loam_bench::LoopbackRouter>(loopback(), w.fixed), nullptr,
            update::Dirs::default_for_user(), settings::support_dir(), loam_lib::Settings{}, loam_lib::State{})) {
    (void)desktop.create_tray(loam_lib::TraySpec{.id = "loam"});
    inner->tray = "loam";
  }

  loam_lib::testing::TestSeams test;
  loam_lib::testing::FakeDesktop desktop;
  std::shared_ptr<loam_lib::Inner> inner;
};

// Each round, in turns: the shell's whole check run; the checker alone over the applications
// scanned before; and a scan followed by the checker, the least any check run does.
void BM_RunCheckBesideCheckerAlone(benchmark::State& state) {
  World& w = world();
  const auto apps = scan::scan(scan::default_roots());
  std::vector<double> shell, alone, scanned_alone;
  double scanned = 0;
  for (auto _ : state) {
    auto fresh = std::make_unique<FreshShell>(w);
    const double a = testing::seconds_of([&] {
      scanned = static_cast<double>(loam_lib::run_check(fresh->desktop, *fresh->inner).value_or(0));
    });
    fresh.reset();
    const double b = testing::seconds_of([&] { check_alone(w, apps); });
    const double c = testing::seconds_of([&] { check_alone(w, scan::scan(scan::default_roots())); });
    state.SetIterationTime(a);
    shell.push_back(a);
    alone.push_back(b);
    scanned_alone.push_back(c);
  }
  state.counters["apps"] = scanned;
  state.counters["shell_ms"] = testing::median(shell) * 1e3;
  state.counters["checker_alone_ms"] = testing::median(alone) * 1e3;
  state.counters["scan_and_checker_ms"] = testing::median(scanned_alone) * 1e3;
  state.counters["shell_vs_scan_and_checker"] = testing::median_ratio(shell, scanned_alone);
  loam_bench::print_goal("shell's check run beside the checker alone (median of rounds)", testing::median_ratio(shell, alone), "x",
                         loam_bench::Goal::below, 1.1);
}
BENCHMARK(BM_RunCheckBesideCheckerAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

}  // namespace
