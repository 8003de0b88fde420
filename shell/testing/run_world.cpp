/*
 * Builds a world for update runs: command line tools are replaced by scripted ones, and Inner gets
 * an updater, the seams and the fake web. A test adds apps with add_app, which writes a bundle
 * and, if wanted, the feed that offers a newer version. After the run it reads the emitted events
 * from the desktop's record. Reading empties that record, so each read covers only what happened
 * since the last one.
 */
#include "shell/testing/run_world.hpp"

#include <algorithm>
#include <cctype>

#include "core/settings.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/web_server.hpp"
#include "core/update/updater.hpp"
#include "core/util/tools.hpp"

namespace loam_lib::testing {

namespace tool = loam_core::util::tool;
using loam_core::testing::PlistEntry;

namespace {

// Goes through unsigned char because std::tolower is undefined for negative values, which a plain
// char can hold.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The one version serves as title, build version and short version. For "Foo" and "2.0" the
// enclosure's file is foo-2.0.zip.
std::string appcast(std::string_view name, std::string_view version) {
  return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><item>)"
         "<title>Version " + std::string(version) + "</title><sparkle:version>" + std::string(version) +
         "</sparkle:version><sparkle:shortVersionString>" + std::string(version) +
         "</sparkle:shortVersionString><enclosure url=\"https://dl.example.com/" + lower(name) + "-" +
         std::string(version) + ".zip\" length=\"100\" type=\"application/octet-stream\"/></item></channel></rss>";
}

}  // namespace

RunWorld::RunWorld(const std::function<void(Seams&)>& change_seams) {
  // What an update run starts: nothing runs, plenty of room, no Homebrew, signatures read
  // from the bundles.
  tools.add(tool::open);
  // Exit code 1 with no output is how pgrep says that no process matched.
  tools.add(tool::pgrep, "", "", 1);
  tools.add(tool::installer);
  loam_core::testing::add_osascript(tools);
  loam_core::testing::add_ditto(tools);
  loam_core::testing::add_codesign(tools);
  loam_core::testing::add_spctl(tools);
  // The call is recorded before shift drops the first argument; the real copy then runs with -R in
  // its place.
  tools.add_script(tool::cp, tools.record_calls(tool::cp) + "shift\nexec cp -R \"$@\"\n");
  // The Available column counts blocks of 1024 bytes, so 100000000 is about 102 GB free.
  tools.add(tool::df,
            "Filesystem   1024-blocks      Used Available Capacity iused ifree %iused  Mounted on\n"
            "/dev/disk1s1   976490576 500000000 100000000    84% 1000 2000 1%   /\n");
  // Both brew paths lead into the tools folder, so a Homebrew installed on the test machine plays
  // no part.
  tools.link(tool::brew_arm, tools.dir() / "no-homebrew/brew");
  tools.link(tool::brew_intel, tools.dir() / "no-homebrew/brew");

  auto dirs = loam_core::update::Dirs::default_for_user();
  auto support = loam_core::settings::support_dir();
  // The fetcher can be neither copied nor moved, so the updater is built in place.
  std::unique_ptr<const loam_core::update::Updater> updater(new loam_core::update::Updater{
      dirs->staging, dirs->backups, std::nullopt, loam_core::fetch::HttpFetch(loam_core::testing::trusting())});
  Seams seams = test.seams();
  // Last chance to change the seams, as the next statement moves them into Inner.
  if (change_seams) change_seams(seams);
  inner = std::make_shared<Inner>(std::move(seams), loam_core::testing::forward_to(*test.web), std::move(updater),
                                  std::move(dirs), std::move(support), Settings{}, State{});
  std::filesystem::create_directories(apps());
  (void)desktop.create_tray(TraySpec{.id = "loam"});
  // Must equal the id of the icon just created. The record is then emptied, so that creation does
  // not show up among a test's own calls.
  inner->tray = "loam";
  (void)desktop.take_calls();
}

std::filesystem::path RunWorld::apps() const { return world.home.path() / "Applications"; }

std::string RunWorld::feed_of(std::string_view name) { return "https://feeds.example.com/" + lower(name) + ".xml"; }

// "Foo" becomes Foo.app with the id com.example.foo. The bundle names its feed even when `offered`
// is empty, but then no body is set for that address.
std::string RunWorld::add_app(std::string_view name, std::string_view version, std::string_view offered) {
  const auto path = loam_core::testing::make_bundle(apps() / (std::string(name) + ".app"),
                                                    {{"CFBundleIdentifier", "com.example." + lower(name)},
                                                     {"CFBundleShortVersionString", std::string(version)},
                                                     {"SUFeedURL", feed_of(name)}});
  if (!offered.empty()) test.web->set_body(feed_of(name), appcast(name, offered));
  return path.string();
}

std::vector<std::string> RunWorld::take_events() {
  std::vector<std::string> events;
  // Takes the whole record, so calls other than emit are dropped and a later take_calls will not
  // find them.
  for (auto& call : desktop.take_calls()) {
    // The space keeps emit_to calls out, and 5 is the length of "emit " with it.
    if (call.starts_with("emit ")) events.push_back(call.substr(5));
  }
  return events;
}

std::vector<std::string> RunWorld::take_event_names() {
  auto events = take_events();
  // Cuts the payload off at the first space; with no space find gives npos and the whole text
  // stays.
  for (auto& event : events) event = event.substr(0, event.find(' '));
  return events;
}

}  // namespace loam_lib::testing
