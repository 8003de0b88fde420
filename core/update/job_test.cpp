/*
 * Checks how an update job is derived from a check report, how the phases of a job are written as
 * JSON, and which folders the installer works in for a given home. The job and phase tests run
 * tables of cases through pure conversions and compare whole values, so a field that is added or
 * dropped shows up as a mismatch. The folder tests depend on the process-wide HOME variable and
 * set it before asking for the folders.
 */
#include "core/update/job.hpp"
#include "core/update/updater.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/testing/scoped_env.hpp"

namespace loam_core::update {
namespace {

using check::Report;
using check::Status;
using sources::Finding;
using sources::Source;

// The findings mirror the best offer, so a report without one has no findings either.
Report report_with(Status status, std::optional<Finding> best, check::Install install) {
  Report report;
  report.id = "/Applications/Ada's App.app";
  report.app.path = "/Applications/Ada's App.app";
  report.app.bundle_id = "com.example.ada";
  report.app.version = "1.0";
  report.app.other_copies = {"/Users/a/Applications/Ada's App.app"};
  report.status = status;
  report.best = best;
  if (best) report.findings = {*best};
  report.install = std::move(install);
  return report;
}

TEST(Job, FromReport) {
  // Each offer counts as an update, so a case that yields no job is turned down for its status or
  // its missing best offer, not for the finding.
  auto offer = [](Source source, std::string version, std::optional<std::string> signature) {
    Finding finding;
    finding.source = source;
    finding.version = std::move(version);
    finding.is_update = true;
    finding.signature = std::move(signature);
    return finding;
  };
  const Finding signed_offer = offer(Source::sparkle, "2.0", "c2ln");
  const Finding github_offer = offer(Source::github, "2.1", std::nullopt);
  const check::Install download = check::install::Download{"https://example.com/a.dmg"};
  struct Case {
    Status status;
    std::optional<Finding> best;
    check::Install install;
    bool job;
  };
  // A job needs both the updateAvailable status and a best offer. The second case shows that
  // neither a signature nor an install method is required; the last three keep a good offer and
  // change only the status.
  const Case cases[] = {
      {Status::updateAvailable, signed_offer, download, true},
      {Status::updateAvailable, github_offer, check::install::None{}, true},
      {Status::updateAvailable, std::nullopt, download, false},
      {Status::upToDate, signed_offer, download, false},
      {Status::unsupported, signed_offer, download, false},
      {Status::failed, signed_offer, download, false},
  };
  for (const auto& c : cases) {
    const Report report = report_with(c.status, c.best, c.install);
    const auto job = Job::from_report(report);
    // Stops the test on a mismatch, before an unexpected job could lead to reading an absent best
    // offer below.
    ASSERT_EQ(job.has_value(), c.job) << check::name(c.status);
    if (!job) continue;
    EXPECT_EQ(*job, (Job{.id = report.id,
                         .app = report.app,
                         .version = c.best->version,
                         .signature = c.best->signature,
                         .install = c.install,
                         .source = c.best->source}));
  }

  // Holds, notices and the major flag are not looked at.
  Report held = report_with(Status::updateAvailable, github_offer, download);
  // The skipped version equals the offered 2.1, so a hold that did count would block this job.
  held.hold = check::hold::Skipped{"2.1"};
  held.notice = check::notice::Vendor{"Updater"};
  held.major = true;
  ASSERT_TRUE(Job::from_report(held).has_value());
  EXPECT_EQ(Job::from_report(held)->signature, std::nullopt);
}

TEST(Phase, JsonNamesAndFinality) {
  struct Case {
    Phase phase;
    std::string json;
    bool final;
  };
  // The text is compared exactly, so key order matters: message follows phase although it sorts
  // before it. An unknown total is written as null rather than left out, 8589934592 (2 to the
  // 33rd) needs more than 32 bits, and the ellipsis stays unescaped while quotes are escaped.
  const Case cases[] = {
      {phase::Queued{}, R"({"id":"/A.app","phase":"queued"})", false},
      {phase::Downloading{.received = 10, .total = std::nullopt},
       R"({"id":"/A.app","phase":"downloading","received":10,"total":null})", false},
      {phase::Downloading{.received = 0, .total = 8589934592},
       R"({"id":"/A.app","phase":"downloading","received":0,"total":8589934592})", false},
      {phase::Verifying{}, R"({"id":"/A.app","phase":"verifying"})", false},
      {phase::Waiting{"Asking A to quit\u2026"}, R"({"id":"/A.app","phase":"waiting","message":"Asking A to quit…"})",
       false},
      {phase::Installing{}, R"({"id":"/A.app","phase":"installing"})", false},
      {phase::Done{"2.0"}, R"({"id":"/A.app","phase":"done","version":"2.0"})", true},
      {phase::Handoff{"Finish in the App Store"},
       R"({"id":"/A.app","phase":"handoff","message":"Finish in the App Store"})", true},
      {phase::Failed{"the \"download\" failed"},
       R"({"id":"/A.app","phase":"failed","message":"the \"download\" failed"})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json("/A.app", c.phase).dump(), c.json);
    EXPECT_EQ(is_final(c.phase), c.final) << c.json;
    // Ties name() to the word in the JSON, so the two cannot drift apart.
    EXPECT_NE(c.json.find("\"phase\":\"" + std::string(name(c.phase)) + "\""), std::string::npos);
  }
}


TEST(Dirs, FromTheHomeFolder) {
  testing::ScopedEnv home("HOME", "/Users/a");
  // The depth of staging matters to notes_dir: it climbs from a working folder to staging's
  // parent, three levels below the home, and only there finds Recovery.
  EXPECT_EQ(Dirs::default_for_user(),
            (Dirs{"/Users/a/Library/Caches/co.larchmere.loam/staging",
                  "/Users/a/Library/Application Support/co.larchmere.loam/Backups",
                  "/Users/a/Library/Application Support/co.larchmere.loam/Recovery"}));
  // Without an absolute home nothing may land relative to the working folder.
  for (const char* home : {"", "relative/home"}) {
    ::setenv("HOME", home, 1);
    EXPECT_EQ(Dirs::default_for_user(), std::nullopt) << home;
  }
  ::unsetenv("HOME");
  // Unset is a case of its own: getenv gives null for it, not an empty string.
  EXPECT_EQ(Dirs::default_for_user(), std::nullopt);
}

TEST(Dirs, BuildTheUpdater) {
  testing::ScopedEnv home("HOME", "/Users/a");
  const auto dirs = Dirs::default_for_user();
  ASSERT_TRUE(dirs.has_value());
  // The fetcher is neither copied nor moved: the updater is built in place.
  const Updater updater{.staging = dirs->staging, .backups = dirs->backups, .macos = "12.7", .fetch = fetch::HttpFetch()};
  // The two folders differ, so swapped fields would fail here.
  EXPECT_EQ(updater.staging, dirs->staging);
  EXPECT_EQ(updater.backups, dirs->backups);
}

}  // namespace
}  // namespace loam_core::update
