// A scheduler pass through the real check and update runs: the checker reads Sparkle feeds from
// the scripted web, the updater downloads from a loopback server and installs with the fake
// macOS tools.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/app.hpp"
#include "core/history.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/web_server.hpp"
#include "core/util/process.hpp"
#include "shell/scheduler.hpp"
#include "shell/testing/run_world.hpp"

namespace loam_lib {
namespace {

namespace fs = std::filesystem;
namespace history = loam_core::history;
using Strings = std::vector<std::string>;

// Builds a feed with a single item. The version and the link are pasted in as they are, so neither
// may hold characters that XML would need escaped. The length stays 100 whatever the server sends;
// it is not worked out from the archive.
std::string appcast(std::string_view version, const std::string& download) {
  return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><item>)"
         "<title>Version " + std::string(version) + "</title><sparkle:version>" + std::string(version) +
         "</sparkle:version><enclosure url=\"" + download +
         "\" length=\"100\" type=\"application/octet-stream\"/></item></channel></rss>";
}

TEST(SchedulerEndToEnd, AutomaticRunRecordsAndAnnouncesItsOutcome) {
  // Each round builds a fresh world, so history and failed versions do not carry over. Turning
  // notifications off may change only what the user is told: the installed version, history and
  // recorded failure are expected to be the same in both rounds.
  for (const bool notify : {true, false}) {
    SCOPED_TRACE(notify);
    testing::RunWorld w;
    const loam_core::testing::Signature team{.team = "TEAM0001"};
    Settings settings;
    settings.notify = notify;
    save_settings(w.desktop, *w.inner, settings);

    // Zippy 1.1 is published as a zip archive; Broken's download is not one.
    const auto zip_root = w.world.home.path() / "zip";
    loam_core::testing::sign_bundle(loam_core::testing::make_bundle(zip_root / "Zippy.app", "com.example.zippy", "1.1"),
                                    team);
    // Zips from inside the folder so that Zippy.app sits at the top of the archive, without the
    // path of the temporary home. The archive lands one level up, beside the folder.
    const auto zipped = loam_core::util::run_process(
        "/bin/sh", {"-c", "cd " + loam_core::testing::sh_quote(zip_root.string()) + " && zip -qr ../Zippy.zip Zippy.app"});
    ASSERT_TRUE(zipped && zipped->status.success());
    const std::string zip_bytes = loam_core::testing::read_file(w.world.home.path() / "Zippy.zip");
    loam_core::testing::TestWebServer server;
    // The handler holds zip_bytes by reference; declared before the server, the string outlives
    // it.
    server.server().Get("/Zippy.zip", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(zip_bytes, "application/zip");
    });
    // The request itself succeeds and claims to be a zip, so the failure comes from the content
    // and not from the transfer.
    server.server().Get("/Broken.zip", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("not a zip archive", "application/zip");
    });
    server.start();

    const auto zippy = w.add_app("Zippy", "1.0");
    const auto broken = w.add_app("Broken", "1.0");
    loam_core::testing::sign_bundle(zippy, team);
    loam_core::testing::sign_bundle(broken, team);
    w.test.web->set_body(testing::RunWorld::feed_of("Zippy"), appcast("1.1", server.url("/Zippy.zip")));
    w.test.web->set_body(testing::RunWorld::feed_of("Broken"), appcast("1.1", server.url("/Broken.zip")));
    (void)w.desktop.take_calls();

    w.test.now = 1'800'000'000;
    scheduler_pass(w.desktop, *w.inner);

    EXPECT_EQ(loam_core::app::InstalledApp::read(zippy)->version, "1.1");
    auto entries = history::load(*w.inner->support_dir);
    // Sorting by name puts Broken before Zippy, so the checks below do not depend on the order in
    // which the run recorded them.
    std::ranges::sort(entries, {}, &history::Entry::name);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, broken);
    EXPECT_EQ(entries[0].outcome, history::Outcome::failed);
    EXPECT_EQ(entries[1].id, zippy);
    EXPECT_EQ(entries[1].outcome, history::Outcome::updated);
    for (const auto& entry : entries) EXPECT_EQ(entry.how, history::Trigger::automatic);
    // Read back from disk, so this also proves that the pass saved its state. The value is the
    // version offered, 1.1, not the installed 1.0.
    const std::map<std::string, std::string> auto_failed{{"com.example.broken", "1.1"}};
    EXPECT_EQ(loam_core::settings::load_state(*w.inner->support_dir).auto_failed, auto_failed);

    // Keeps only the notifications, since the desktop records other calls too.
    Strings told;
    for (const auto& call : w.desktop.calls()) {
      if (call.starts_with("notify Loam | ")) told.push_back(call);
    }
    EXPECT_EQ(told, notify ? Strings{"notify Loam | Updated 1; 1 need you. See History in Loam."} : Strings{});

    // Broken's failed version is left out of the next scheduled run; Zippy is up to date.
    w.test.now += 6 * 3600;
    // The recorded 1.1 matches what Broken still offers, so nothing is picked. A second attempt
    // would have added a third history entry.
    scheduler_pass(w.desktop, *w.inner);
    EXPECT_EQ(history::load(*w.inner->support_dir).size(), 2u);
  }
}

}  // namespace
}  // namespace loam_lib
