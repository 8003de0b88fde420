/*
 * Prepares each test's surroundings for an update run: HOME is redirected into a temporary folder,
 * and fake tools are installed for the programs a run starts. Tests then make small installed
 * bundles, wrap them in jobs and hand those to an updater built on first use.
 */
#include "core/testing/run_fixture.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/app.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/update/updater.hpp"
#include "core/util/tools.hpp"

namespace loam_core::testing {
namespace {

namespace fs = std::filesystem;
namespace tool = util::tool;

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower takes an int that must not be a negative char value, hence the unsigned char
  // parameter.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

RunFixture::RunFixture() {
  // saved_home_ stays empty when HOME was unset, which tells the destructor to unset it again
  // instead of setting an empty value.
  if (const char* home = std::getenv("HOME")) saved_home_ = home;
  fs::create_directories(home());
  fs::create_directories(apps());
  ::setenv("HOME", home().c_str(), 1);
  tools.add(tool::open);
  // pgrep exits with 1 when no process matches, so each application appears closed.
  tools.add(tool::pgrep, "", "", 1);
  tools.add(tool::installer);
  add_osascript(tools);
  add_ditto(tools);
  add_codesign(tools);
  // macOS cp clones with -c; a plain recursive copy stands in for it.
  tools.add_script(tool::cp, tools.record_calls(tool::cp) + "shift\nexec cp -R \"$@\"\n");
  set_free_kib(100'000'000);
  no_homebrew();
}

// Defined here because deleting the updater needs its full type, which the header only declares.
RunFixture::~RunFixture() {
  if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  else ::unsetenv("HOME");
}

fs::path RunFixture::staging() const { return home() / "Library/Caches/co.larchmere.loam/staging"; }

fs::path RunFixture::backups() const { return home() / "Library/Application Support/co.larchmere.loam/Backups"; }

// Fetch options are read when the updater is built, so use_fetch_options() has no effect after the
// first call.
const update::Updater& RunFixture::updater() {
  // The fetcher can be neither copied nor moved, so the updater is built in place.
  if (!updater_) updater_.reset(new update::Updater{staging(), backups(), std::nullopt, fetch::HttpFetch(fetch_options_)});
  return *updater_;
}

update::Job RunFixture::job_for(std::string_view name, check::Install route) {
  // The name "Foo" gives Foo.app with the id com.example.foo at version 1.0, which the job offers
  // to bring to 2.0.
  const auto path = make_bundle(apps() / (std::string(name) + ".app"), "com.example." + lower(name), "1.0");
  auto app = app::InstalledApp::read(path);
  EXPECT_TRUE(app.has_value()) << path;
  return update::Job{.id = app->id(), .app = *app, .version = "2.0", .install = std::move(route)};
}

update::Job RunFixture::download_job(std::string_view name) {
  return job_for(name, check::install::Download{"https://example.com/" + std::string(name) + ".zip"});
}

void RunFixture::set_free_kib(std::uint64_t kib) {
  tools.add(tool::df,
            "Filesystem   1024-blocks      Used Available Capacity iused ifree %iused  Mounted on\n"
            "/dev/disk1s1   976490576 500000000 " +
                std::to_string(kib) + "    84% 1000 2000 1%   /\n");
}

void RunFixture::no_homebrew() {
  tools.link(tool::brew_arm, dir / "no-homebrew/brew");
  tools.link(tool::brew_intel, dir / "no-homebrew/brew");
}

}  // namespace loam_core::testing
