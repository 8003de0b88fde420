/*
 * Writes a small bundle to disk, reads it back as an installed app and fills in a report by hand,
 * so no check has to run.
 */
#include "shell/testing/offers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/bundles.hpp"

namespace loam_lib::testing {

loam_core::check::Report offer_for(const std::filesystem::path& apps, std::string_view name,
                                   std::string_view version) {
  const std::string file(name);
  const auto path = loam_core::testing::make_bundle(apps / (file + ".app"), "com.example." + file, "1.0");
  auto app = loam_core::app::InstalledApp::read(path);
  EXPECT_TRUE(app) << path;
  loam_core::check::Report report;
  report.id = app->id();
  report.app = *app;
  report.status = loam_core::check::Status::updateAvailable;
  // The fields below are written through the optional, so it needs a value first.
  report.best.emplace();
  report.best->source = loam_core::sources::Source::github;
  report.best->version = std::string(version);
  report.best->is_update = true;
  report.best->download_url = "https://example.com/" + file + ".zip";
  // This copies the finding, so it must follow the last change to best; a field set later would be
  // missing here.
  report.findings = {*report.best};
  report.install = loam_core::check::install::Download{*report.best->download_url};
  return report;
}

}  // namespace loam_lib::testing
