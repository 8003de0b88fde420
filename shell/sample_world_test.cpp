// The sample world answers like the real sources: a check of its applications through the core
// finds every offer it serves.
#include "shell/testing/sample_world.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "core/check/checker.hpp"
#include "core/fetch/http_fetch.hpp"
#include "core/scan.hpp"
#include "core/settings.hpp"
#include "core/app.hpp"
#include "core/testing/phase_recorder.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/update/job.hpp"
#include "core/update/updater.hpp"

namespace loam_lib::testing {
namespace {

// Every offer is found, and an update run of the download offers installs them; the App Store
// one is handed to the store. Each updated application still has its source and is up to date.
// Automatic installs are off, so that the offers wait for someone to look.
TEST(SampleWorld, OffersAreFoundAndInstall) {
  loam_core::testing::TempDir dir;
  SampleWorld world(dir.path());
  const auto home = world.home();
  const auto support = home / "Library/Application Support/co.larchmere.loam";
  loam_core::settings::Settings settings;
  settings.auto_update = false;
  EXPECT_EQ(loam_core::settings::load_settings(support), settings);

  loam_core::fetch::HttpOptions options;
  for (auto* agent : {&options.request, &options.download}) {
    agent->ca_bundle = world.ca_file();
    agent->connect_to = world.connect_to();
  }
  loam_core::check::Environment environment;
  environment.storefronts = {"us"};
  environment.macos = "14.4.1";
  loam_core::check::Checker checker(std::make_unique<loam_core::fetch::HttpFetch>(options), environment);

  // The reports of a check of what is installed now, by application name.
  const auto check = [&] {
    const auto apps = loam_core::scan::scan({home / "Applications"});
    EXPECT_EQ(apps.size(), world.apps().size());
    std::mutex lock;
    std::map<std::string, loam_core::check::Report> reports;
    checker.check_all(apps, [](const auto&) { return loam_core::check::CheckOptions{}; }, 4,
                      [&](loam_core::check::Report report) {
                        std::lock_guard guard(lock);
                        reports.emplace(report.app.name, std::move(report));
                      });
    return reports;
  };
  const auto reports = check();

  for (const auto& sample : world.apps()) {
    SCOPED_TRACE(sample.name);
    ASSERT_TRUE(reports.contains(sample.name));
    const auto& report = reports.at(sample.name);
    const auto json = loam_core::check::to_json(report).value();
    EXPECT_TRUE(report.errors.empty()) << json.dump();
    EXPECT_EQ(json["status"], sample.installed == sample.offered ? "upToDate" : "updateAvailable") << json.dump();
    ASSERT_TRUE(report.best.has_value());
    EXPECT_EQ(json["best"]["version"], sample.offered);
    EXPECT_EQ(json["best"]["source"], sample.source);
  }

  loam_core::update::Updater updater{home / "Library/Caches/co.larchmere.loam/staging", support / "Backups", "14.4.1",
                                     loam_core::fetch::HttpFetch(options)};
  std::vector<loam_core::update::Job> jobs;
  for (const auto& [name, report] : reports)
    if (auto job = loam_core::update::Job::from_report(report)) jobs.push_back(std::move(*job));
  loam_core::testing::PhaseRecorder phases;
  updater.run_with(jobs, phases.sink(), true);

  for (const auto& sample : world.apps()) {
    if (sample.installed == sample.offered) continue;
    SCOPED_TRACE(sample.name);
    const auto final_phase = loam_core::update::name(phases.final_of(sample.path.native()));
    EXPECT_EQ(final_phase, sample.source == "appStore" ? "handoff" : "done");
    const auto now = loam_core::app::InstalledApp::read(sample.path);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->version, sample.source == "appStore" ? sample.installed : sample.offered);
  }

  const auto after = check();
  for (const auto& sample : world.apps()) {
    if (sample.source == "appStore") continue;
    SCOPED_TRACE(sample.name);
    ASSERT_TRUE(after.contains(sample.name));
    const auto json = loam_core::check::to_json(after.at(sample.name)).value();
    EXPECT_EQ(json["status"], "upToDate") << json.dump();
    EXPECT_TRUE(after.at(sample.name).errors.empty()) << json.dump();
  }
}

}  // namespace
}  // namespace loam_lib::testing
