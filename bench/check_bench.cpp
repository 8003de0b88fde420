// A full check of 500 applications: appcasts and Electron feeds come over HTTPS from a loopback
// web server (in a child process, so its work is not counted here, keeping its connections
// open); the fixed hosts (cask index, GitHub, App Store) are answered from memory. After one
// warm-up round, reports the median wall time of the rounds and the median CPU time per
// application beyond the one parse of the cask index (the workers' CPU: the calling thread
// parses the index).
// Goals with 8 workers: wall under 0.2 s, CPU under 0.25 ms an application.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/feed_server.hpp"
#include "bench/goal.hpp"
#include "core/check/checker.hpp"
#include "core/fetch/http_fetch.hpp"
#include "core/sources/homebrew.hpp"
#include "core/testing/fake_fetch.hpp"
#include "core/testing/forked_server.hpp"
#include "core/testing/timing.hpp"
#include "core/testing/web_server.hpp"

namespace {

using namespace loam_core;
using loam_core::testing::cpu_seconds;

constexpr int kApps = 500;
constexpr int kOtherCasks = 7000;  // about the size of the real cask list
const std::string kCaskUrl = std::string("https://") + LOAM_HOMEBREW_HOST + "/api/cask.json";

std::string notes_html(int i) {
  std::string html = "<h2>What's new in version " + std::to_string(i) + "</h2><ul>";
  for (int j = 0; j < 12; ++j) {
    html += "<li>Fixed a problem where <b>item " + std::to_string(j) +
            "</b> could &amp; would misbehave when the window was resized &mdash; thanks!</li>";
  }
  return html + "</ul><p>See <a href=\"https://example.com\">the notes</a>.</p>";
}

// Fifteen items, oldest first: 2.1 with build 101 up to 2.15 with build 115. The installed apps
// are at 2.3 and build 103, so the newest item is the last one, and 2.15 counts as newer only when
// the parts are compared as numbers, not as text.
std::string appcast(int app) {
  std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.example.org/xml-namespaces/sparkle" xmlns:dc="http://purl.org/dc/elements/1.1/">
<channel><title>App )" + std::to_string(app) + "</title>\n";
  for (int v = 1; v <= 15; ++v) {
    const std::string version = "2." + std::to_string(v);
    xml += "<item><title>Version " + version + "</title><pubDate>Mon, 01 Jan 2024 10:00:00 +0000</pubDate>"
           "<sparkle:version>" + std::to_string(100 + v) + "</sparkle:version>"
           "<sparkle:shortVersionString>" + version + "</sparkle:shortVersionString>"
           "<sparkle:minimumSystemVersion>11.0</sparkle:minimumSystemVersion>"
           "<description><![CDATA[" + notes_html(v) + "]]></description>"
           "<enclosure url=\"https://dl.example.com/app" + std::to_string(app) + "-" + version +
           ".zip\" length=\"12345678\" type=\"application/octet-stream\" sparkle:edSignature=\"c2lnbmF0dXJl\"/>"
           "</item>\n";
  }
  return xml + "</channel></rss>\n";
}

// The version runs from 3.0.0 to 3.6.0 with the app's number: app 24 gives 24 % 7 = 3 and so
// 3.3.0.
std::string latest_mac(int app) {
  return "version: 3." + std::to_string(app % 7) + ".0\nfiles:\n  - url: App-3.0.zip\n    sha512: abc\n"
         "path: App-" + std::to_string(app) + ".zip\nsha512: abc\nreleaseDate: '2024-01-01T10:00:00.000Z'\n";
}

// Ties the cask to an app both by its bundle name and by the id in the uninstall step. The version
// has a second part after the comma, and the sonoma variation has a URL of its own, apart from the
// arm64 one.
std::string cask(const std::string& token, const std::string& app_name, const std::string& bundle_id,
                 const std::string& url) {
  return R"({"token":")" + token + R"(","full_token":")" + token + R"(","tap":"homebrew/cask","name":[")" +
         app_name + R"("],"desc":"An application for doing things","homepage":"https://example.com/)" + token +
         R"(","url":")" + url + R"(","version":"4.2.1,421","sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
         R"("auto_updates":true,"depends_on":{"macos":{">=":["11"]}},"artifacts":[{"app":[")" + app_name +
         R"(.app"]},{"uninstall":[{"quit":")" + bundle_id + R"(","delete":["/Library/Foo"]}]},)"
         R"({"zap":[{"trash":["~/Library/Caches/)" + bundle_id + R"(","~/Library/Preferences/)" + bundle_id +
         R"(.plist"]}]}],"variations":{"arm64_sonoma":{"url":")" + url + R"(-arm"},"sonoma":{"url":")" + url +
         R"(-intel"}},"disabled":false,"deprecated":false})";
}

// The assets mix systems, processors and side files such as a blockmap, so a fitting one cannot be
// taken just by position. Tags run from v5.0.0 to v5.8.0: app 17 gives 17 % 9 = 8 and so v5.8.0.
std::string github_release(int app) {
  std::string json = R"({"tag_name":"v5.)" + std::to_string(app % 9) +
                     R"(.0","html_url":"https://example.com/r","published_at":"2024-01-01T00:00:00Z","body":")" +
                     std::string(800, 'x') + R"(","assets":[)";
  const char* names[] = {"App-win64.zip", "App-linux.tar.gz", "App-arm64.dmg", "App-x64.dmg", "App-universal.dmg",
                         "App.dmg.blockmap", "latest-mac.yml", "App-mac.zip"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (i) json += ",";
    json += R"({"name":")" + std::string(names[i]) + R"(","browser_download_url":"https://example.com/dl/)" +
            names[i] + R"(","size":1234})";
  }
  return json + "]}";
}

void routes(httplib::Server& server) { loam_bench::feed_routes(server, appcast, latest_mac); }

struct World {
  std::unique_ptr<testing::ForkedServer> server;
  std::vector<app::InstalledApp> apps;
  testing::FakeFetch fixed;
  check::Environment environment;
  double parse_cpu = 0;  // seconds for one parse of the cask index
};

World& world() {
  // Built on the first call and never deleted, so the server and the prepared answers serve the
  // runs with 8 and with 1 workers, and references to them stay valid.
  static World* w = [] {
    auto* w = new World;
    // The server comes first because its address is part of the feed URLs given to the apps below.
    w->server = std::make_unique<testing::ForkedServer>(routes);
    const std::string base = w->server->url("");
    std::string index = "[";
    for (int i = 0; i < kOtherCasks; ++i) {
      // A comma can follow each of these casks because the bench casks come after them; the last
      // of those closes the array.
      index += cask("other-" + std::to_string(i), "Other " + std::to_string(i), "org.other.app" + std::to_string(i),
                    "https://downloads.example.org/other" + std::to_string(i) + ".dmg") + ",";
    }
    for (int i = 0; i < kApps; ++i) {
      app::InstalledApp app;
      const std::string name = "Bench App " + std::to_string(i);
      app.path = "/Applications/" + name + ".app";
      app.file_name = name;
      app.name = name;
      app.bundle_id = "com.bench.app" + std::to_string(i);
      // Older than what the sources offer: 2.15 in the appcasts, 3.x in the Electron feeds, 2.4 in
      // the App Store, 4.2.1 in the casks and 5.x on GitHub.
      app.version = "2.3";
      app.build = "103";
      app.archs = {arch::Arch::x86_64};
      std::string cask_url = "https://downloads.example.com/app" + std::to_string(i) + ".dmg";
      // Of ten apps in a row, four have an appcast, two an Electron feed, one comes from the App
      // Store, two have a cask that downloads from GitHub and one has a plain cask. For 500 apps
      // that makes 200, 100, 50, 100 and 50.
      switch (i % 10) {
        case 0: case 1: case 2: case 3:
          app.sparkle_feed = base + "/appcast/" + std::to_string(i) + ".xml";
          break;
        case 4: case 5:
          app.electron_feed = app::GenericFeed{base + "/electron/" + std::to_string(i) + "/"};
          break;
        case 6: {
          app.from_app_store = true;
          const std::string lookup = std::string("https://") + LOAM_APPSTORE_LOOKUP_HOST +
                                     "/lookup?bundleId=" + app.bundle_id + "&country=us&entity=desktopSoftware";
          w->fixed.set_body(lookup, R"({"resultCount":1,"results":[{"bundleId":")" + app.bundle_id +
                                        R"(","version":"2.4","trackId":)" + std::to_string(1000 + i) +
                                        R"(,"minimumOsVersion":"11.0","releaseNotes":")" + std::string(600, 'n') +
                                        R"(","currentVersionReleaseDate":"2024-01-01T00:00:00Z"}]})");
          break;
        }
        case 7: case 8: {
          // The owner and repository in the download URL match the API address below: app 17 has
          // bench/app17 in both, which links the cask to its release. The cask's URL names v4,
          // while the release is v5.8.0.
          cask_url = std::string("https://") + LOAM_GITHUB_WEB_HOST + "/bench/app" + std::to_string(i) +
                     "/releases/download/v4/App.dmg";
          w->fixed.set_body(std::string("https://") + LOAM_GITHUB_API_HOST + "/repos/bench/app" +
                                std::to_string(i) + "/releases/latest",
                            github_release(i));
          break;
        }
        default:
          break;
      }
      // Apps with a feed get a cask too, so the index has 7000 + 500 = 7500 entries.
      index += cask("bench-app-" + std::to_string(i), name, app.bundle_id, cask_url);
      index += i + 1 < kApps ? "," : "]";
      w->apps.push_back(std::move(app));
    }
    w->fixed.set_body(kCaskUrl, index);
    w->environment.storefronts = {"us"};
    w->environment.macos = "14.2";
    w->environment.arch = arch::Arch::x86_64;

    // The mean CPU time of three parses, used for the cask_parse_ms counter only; the rounds
    // measure the calling thread's share directly.
    constexpr int kParses = 3;
    const double before = cpu_seconds();
    for (int i = 0; i < kParses; ++i) benchmark::DoNotOptimize(sources::homebrew::CaskIndex::parse(index));
    w->parse_cpu = (cpu_seconds() - before) / kParses;
    return w;
  }();
  return *w;
}

void BM_CheckAll(benchmark::State& state) {
  World& w = world();
  // Lives outside the rounds, so connections opened in the warm-up can be used again, while the
  // checkers are replaced.
  fetch::HttpFetch web(testing::trusting());
  const auto workers = static_cast<std::size_t>(state.range(0));
  std::atomic<int> updates{0};
  // One round; gives its wall and CPU seconds.
  const auto round = [&] {
    // A fresh checker each time: nothing cached from the last round.
    check::Checker checker(std::make_unique<loam_bench::LoopbackRouter>(web, w.fixed), w.environment);
    const double cpu_before = cpu_seconds();
    const double own_before = loam_core::testing::thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    checker.check_all(w.apps, [](const app::InstalledApp&) { return check::CheckOptions{}; }, workers,
                      [&](check::Report r) {
                        if (r.status == check::Status::updateAvailable) ++updates;
                        benchmark::DoNotOptimize(r);
                      });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // This thread parses the cask index and waits for the workers: the workers' CPU is the rest.
    const double own = loam_core::testing::thread_cpu_seconds() - own_before;
    // The checker was built before the clocks started and is destroyed after these values are
    // worked out, so neither its setup nor its teardown is measured. With 0.30 s for the process
    // and 0.20 s for this thread, 0.10 s is left for the workers.
    return std::pair{wall, cpu_seconds() - cpu_before - own};
  };
  (void)round();  // warm-up: connections, certificates, caches
  // Leaves out the updates counted in the warm-up, since the counter below is divided by the timed
  // rounds only.
  updates = 0;
  std::vector<double> walls, cpus;
  for (auto _ : state) {
    const auto [wall, cpu] = round();
    // Hands over the round's own wall time, which UseManualTime makes the library report in place
    // of its own clock.
    state.SetIterationTime(wall);
    walls.push_back(wall);
    cpus.push_back(cpu);
  }
  state.counters["median_wall_s"] = testing::median(walls);
  state.counters["cask_parse_ms"] = w.parse_cpu * 1e3;
  // Seconds to milliseconds, then shared among the apps: 0.1 s over 500 gives 0.2 ms.
  state.counters["median_cpu_ms_per_app"] = testing::median(cpus) * 1e3 / kApps;
  state.counters["updates"] = updates.load() / static_cast<double>(state.iterations());
  // The goals are set for 8 workers, so the run with one worker gives its counters without judging
  // them.
  if (workers == 8) {
    loam_bench::print_goal("check of 500 applications, 8 workers, median wall", testing::median(walls), " s",
                           loam_bench::Goal::below, 0.2);
    loam_bench::print_goal("check of 500 applications, 8 workers, median CPU an application",
                           testing::median(cpus) * 1e3 / kApps, " ms", loam_bench::Goal::below, 0.25);
  }
}
BENCHMARK(BM_CheckAll)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace
