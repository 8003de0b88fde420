#include "shell/update_run.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell/testing/sample_reports.hpp"

namespace loam_lib {
namespace {

namespace check = loam_core::check;
namespace history = loam_core::history;
namespace update = loam_core::update;
using testing::sample_report;

TEST(EntryFor, OneEntryPerFinalPhase) {
  auto job = *update::Job::from_report(sample_report("Foo", "1.0", "2.0"));
  auto no_source = job;
  no_source.source.reset();
  struct Case {
    std::string what;
    update::Job job;
    update::Phase phase;
    bool manual;
    std::optional<history::Entry> entry;
  };
  const history::Entry base{.at = 77,
                            .id = "/Applications/Foo.app",
                            .bundle_id = "com.example.foo",
                            .name = "Foo",
                            .from = "1.0",
                            .to = "2.0",
                            .source = "sparkle",
                            .how = history::Trigger::manual,
                            .outcome = history::Outcome::updated,
                            .message = std::nullopt};
  auto with = [&](auto change) {
    history::Entry e = base;
    change(e);
    return e;
  };
  const Case cases[] = {
      {"done: the version found installed", job, update::phase::Done{"2.0.1"}, true,
       with([](history::Entry& e) { e.to = "2.0.1"; })},
      {"failed: the offered version and the text", job, update::phase::Failed{"disk full"}, true,
       with([](history::Entry& e) {
         e.outcome = history::Outcome::failed;
         e.message = "disk full";
       })},
      {"handoff with an empty text", job, update::phase::Handoff{""}, false,
       with([](history::Entry& e) {
         e.outcome = history::Outcome::handedOff;
         e.message = "";
         e.how = history::Trigger::automatic;
       })},
      {"no source", no_source, update::phase::Done{"2.0"}, true,
       with([](history::Entry& e) { e.source = std::nullopt; })},
      {"in progress", job, update::phase::Installing{}, true, std::nullopt},
      {"downloading", job, update::phase::Downloading{5, std::nullopt}, true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_for(c.job, c.phase, 77, c.manual), c.entry) << c.what;
}

TEST(MarkUpdated, ShowsWhatIsInstalledNow) {
  auto report = sample_report("Foo", "1.0", "2.0");
  report.app.build = "100";
  report.hold = check::hold::Snoozed{5};
  auto expected = report;
  mark_updated(report, {"2.0", "200"});
  expected.status = check::Status::upToDate;
  expected.app.version = "2.0";
  expected.app.build = "200";
  expected.hold.reset();
  EXPECT_EQ(report, expected);

  // A report made after the update keeps its own offer.
  auto fresh = sample_report("Foo", "2.0", "2.1");
  fresh.app.build = "200";
  const auto before = fresh;
  mark_updated(fresh, {"2.0", "200"});
  EXPECT_EQ(fresh, before);
}

}  // namespace
}  // namespace loam_lib
