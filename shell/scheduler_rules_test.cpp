/*
 * Checks the scheduler's rules without running a scheduler. The rules on times, hours, links and
 * wording are plain tables of inputs and expected answers. The choice of automatic updates needs
 * more: a fixture supplies temporary applications, a HOME of its own and a fake pgrep whose
 * recorded calls show whether the system was asked. Each case starts from an offer that would be
 * picked and changes what its rule looks at, so a wrong answer points to one rule.
 */
#include "shell/scheduler_rules.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "core/testing/fake_macos.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/scoped_env.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/util/tools.hpp"
#include "shell/testing/offers.hpp"
#include "shell/testing/running_bundle.hpp"

namespace loam_lib {
namespace {

namespace fs = std::filesystem;
namespace check = loam_core::check;
namespace install = loam_core::check::install;
namespace phase = loam_core::update::phase;
using loam_core::settings::Notification;
using loam_core::settings::QuietHours;
using loam_core::settings::Settings;

constexpr std::uint64_t kHour = 3600;
constexpr std::uint64_t kNow = 1'800'000'000;

// The interval is inclusive: 6 hours are 21,600 s, so 21,599 s elapsed is not due and 21,600 is. A
// last check in the future counts as 0 s elapsed, which holds the next one back until the clock
// has passed it by a full interval. An interval of 0 wins over everything, even a missing last
// check.
TEST(SchedulerDue, ScheduledCheck) {
  struct Case {
    const char* name;
    std::uint32_t every_hours;
    std::optional<std::uint64_t> last_check;
    std::uint64_t now;
    bool due;
  };
  const Case cases[] = {
      {"never checked", 6, std::nullopt, kNow, true},
      {"never checked, clock at 0", 6, std::nullopt, 0, true},
      {"just under the interval", 6, kNow - 6 * kHour + 1, kNow, false},
      {"exactly the interval", 6, kNow - 6 * kHour, kNow, true},
      {"turned off", 0, std::nullopt, kNow, false},
      {"turned off, long overdue", 0, 0, kNow, false},
      {"clock set back", 1, kNow + 10, kNow, false},
      {"clock set back, caught up", 1, kNow, kNow + kHour, true},
      {"a week", 168, kNow - 168 * kHour, kNow, true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_due(c.every_hours, c.last_check, c.now), c.due) << c.name;
}

// Unlike the scheduled check, a missing last check is not due at once: the clock reading itself is
// taken as the time elapsed, so 86,399 falls one second short.
TEST(SchedulerDue, DailySelfCheck) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> last_self_check;
    std::uint64_t now;
    bool due;
  };
  const Case cases[] = {
      {"never checked", std::nullopt, kNow, true},
      {"never checked, clock before a day past 1970", std::nullopt, 86'399, false},
      {"a second short of a day", kNow - 86'399, kNow, false},
      {"a day", kNow - 86'400, kNow, true},
      {"clock set back", kNow + 5, kNow, false},
      {"clock set back, a day past the last check", kNow + 5, kNow + 5 + 86'400, true},
  };
  for (const auto& c : cases) EXPECT_EQ(self_check_due(c.last_self_check, c.now), c.due) << c.name;
}

// Covers both shapes of window, 22 to 6 across midnight and 9 to 17 within a day, at their edges:
// the first hour is in, the last is out. Hours are folded modulo 24, so 33 to 10 means 9 to 10 and
// lets in hour 9 alone.
TEST(SchedulerQuietHours, HoursInsideTheWindow) {
  struct Case {
    std::optional<QuietHours> window;
    std::optional<std::uint8_t> hour;
    bool allowed;
  };
  const QuietHours night{22, 6};
  const QuietHours office{9, 17};
  const Case cases[] = {
      {night, 22, true},   {night, 23, true},  {night, 0, true},    {night, 5, true},
      {night, 6, false},   {night, 21, false}, {night, 12, false},  {office, 9, true},
      {office, 16, true},  {office, 17, false}, {office, 8, false}, {office, 23, false},
      {QuietHours{5, 5}, 0, true},   {QuietHours{5, 5}, 12, true}, {QuietHours{24, 0}, 13, true},
      {QuietHours{33, 10}, 9, true}, {QuietHours{33, 10}, 10, false},
      {office, std::nullopt, true},  {night, std::nullopt, true},  {std::nullopt, 3, true},
  };
  for (const auto& c : cases) {
    const auto window = c.window ? std::to_string(c.window->from) + "-" + std::to_string(c.window->to) : "none";
    // Converted to text because an 8-bit hour sent straight to the stream would print as a
    // character.
    const auto hour = c.hour ? std::to_string(*c.hour) : "unreadable";
    EXPECT_EQ(update_hour_allowed(c.window, c.hour), c.allowed) << window << " at " << hour;
  }
}

// The comparison is exact, so capitals do not match, and neither does ".mpkg", whose last four
// characters are "mpkg". A ".pkg" that comes after the "?" or "#" is cut away before the test.
TEST(SchedulerPackageLink, CutAtQueryAndFragment) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/A.pkg", true},
      {"https://example.com/A.pkg?token=1", true},
      {"https://example.com/A.pkg#top", true},
      {"https://example.com/A.pkg?x#y", true},
      {"https://example.com/A.PKG", false},
      {"https://example.com/A.Pkg?x", false},
      {"https://example.com/A.mpkg", false},
      {"https://example.com/A.zip?name=.pkg", false},
      {"https://example.com/A.zip#.pkg", false},
      {"https://example.com/A.pkg/", false},
      {"https://example.com/A.dmg", false},
  };
  for (const auto& [url, package] : cases) EXPECT_EQ(is_package_link(url), package) << url;
}

// Installed applications to choose from: A.app 1.0 offering 2.0 for download, by default.
class AutomaticPicks : public ::testing::Test {
 protected:
  AutomaticPicks() {
    fs::create_directories(dir / "home");
    loam_core::testing::add_pgrep(tools);
  }

  check::Report report_for(std::string_view name) { return testing::offer_for(dir / "Applications", name); }

  // The fake tool's call list keeps growing, so a test compares the count before and after the
  // step it measures.
  std::size_t running_probes() const { return tools.calls(loam_core::util::tool::pgrep).size(); }

  // Must stay the first member: HOME is set to a path inside it, and being destroyed last it
  // outlasts the other two.
  loam_core::testing::TempDir dir;
  loam_core::testing::ScopedEnv home{"HOME", (dir / "home").c_str()};
  loam_core::testing::FakeTools tools;
};

// Runs one application through the rules per case and checks two things: whether it is picked, and
// how often pgrep was called. The second pins the order of the rules. A case turned away before
// the running test expects 0 calls; one that gets as far as that test expects 1, even if a later
// rule then rejects it.
TEST_F(AutomaticPicks, EachRuleInOrder) {
  using AutoFailed = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    // Changes the report, the settings or the recorded failures before the pick; what is left
    // alone keeps its default.
    std::function<void(check::Report&, Settings&, AutoFailed&)> arrange;
    bool kept;
    std::size_t running_probes;  // whether the rules before the running test let it be asked
  };
  // The returned step captures by value because it is called from the table long after this helper
  // has returned.
  const auto route = [](check::Install value) {
    return [value](check::Report& r, Settings&, AutoFailed&) { r.install = value; };
  };
  // Sets the password rule along with the link, since a package link is turned away only while
  // that rule is on.
  const auto link = [](std::string url, bool no_password = true) {
    return [url, no_password](check::Report& r, Settings& s, AutoFailed&) {
      r.install = install::Download{url};
      s.auto_no_password = no_password;
    };
  };
  // Files the version under the application's own bundle id. The offer is 2.0, so a recorded "2.0"
  // blocks it and "1.5" does not.
  const auto failed = [](std::string version) {
    return [version](check::Report& r, Settings&, AutoFailed& f) { f[r.app.bundle_id] = version; };
  };
  const Case cases[] = {
      {"an ordinary download", [](auto&, auto&, auto&) {}, true, 1},
      {"up to date", [](auto& r, auto&, auto&) { r.status = check::Status::upToDate; }, false, 0},
      {"held", [](auto& r, auto&, auto&) { r.hold = check::hold::Skipped{"2.0"}; }, false, 0},
      {"with a notice", [](auto& r, auto&, auto&) { r.notice = check::notice::Setapp{}; }, false, 0},
      {"ignored", [](auto& r, auto& s, auto&) { s.ignored = {r.app.bundle_id}; }, false, 0},
      {"homebrew", route(install::Homebrew{"a"}), true, 1},
      {"app store", route(install::AppStore{"macappstore://x"}), false, 0},
      {"own updater", route(install::OpenApp{}), false, 0},
      {"web page", route(install::Website{"https://example.com"}), false, 0},
      {"vendor updater", route(install::Vendor{"V", "/Applications/V.app"}), false, 0},
      {"no route", route(install::None{}), false, 0},
      {"major, asked", [](auto& r, auto&, auto&) { r.major = true; }, false, 0},
      {"major, not asked", [](auto& r, auto& s, auto&) { r.major = true; s.ask_major = false; }, true, 1},
      {"running, left alone", [](auto&, auto&, auto&) {}, false, 1},
      {"running, updated anyway", [](auto&, auto& s, auto&) { s.auto_skip_open = false; }, true, 0},
      {"package link", link("https://example.com/A.pkg"), false, 1},
      {"package link with a query", link("https://example.com/A.pkg?x=1"), false, 1},
      {"package link with a fragment", link("https://example.com/A.pkg#a"), false, 1},
      {"package link in capitals", link("https://example.com/A.PKG"), true, 1},
      {"package name only in the query", link("https://example.com/A.zip?f=a.pkg"), true, 1},
      {"package link, passwords allowed", link("https://example.com/A.pkg", false), true, 1},
      {"needs an administrator", [](auto&, auto&, auto&) {}, false, 1},
      {"needs an administrator, passwords allowed", [](auto&, auto& s, auto&) { s.auto_no_password = false; }, true, 1},
      {"this version failed before", failed("2.0"), false, 1},
      {"another version failed before", failed("1.5"), true, 1},
      {"failed before, differing only in case",
       [](auto& r, auto&, auto& f) {
         // Offered and recorded versions differ only in the case of one letter. They are compared
         // as exact strings, so the earlier failure does not count.
         r.best->version = "2.0a";
         f[r.app.bundle_id] = "2.0A";
       },
       true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is more than a label: its opening words decide below whether the application is
    // started or given to another owner. Renaming a case can change what it tests.
    const std::string name(c.name);
    // Each case gets its own application; two cases need it running or owned by someone else.
    std::string app_name = "app" + std::to_string(&c - cases);
    auto report = report_for(app_name);
    Settings settings;
    AutoFailed auto_failed;
    c.arrange(report, settings, auto_failed);
    // Declared outside the branch so that the bundle is still running when the pick is made; it
    // ends with the round.
    std::optional<testing::RunningBundle> running;
    if (name.starts_with("running")) {
      running.emplace(report.app.path);
      ASSERT_TRUE(running->started());
    }
    if (name.starts_with("needs an administrator")) {
      // Without root these cases end here, before anything about the pick is checked.
      if (::geteuid() != 0) continue;  // only root can hand a bundle to another user
      ASSERT_EQ(::chown(report.app.path.c_str(), 4242, 4242), 0);
    }
    // Counted after the arranging, so that only calls made by the pick itself enter the
    // difference.
    const auto before = running_probes();
    const auto picks = pick_automatic(std::span(&report, 1), settings, auto_failed);
    EXPECT_EQ(picks.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(running_probes() - before, c.running_probes);
  }
}

// The middle report has a route that is never automatic and drops out, while c still comes before
// a: picks follow the pending list and are not sorted. Each carries the version of its own report,
// 3.1 for c and the default 2.0 for a.
TEST_F(AutomaticPicks, KeepsOrderAndTheOfferedVersions) {
  auto a = report_for("a");
  auto b = report_for("b");
  auto c = report_for("c");
  b.install = install::Website{"https://example.com"};
  c.best->version = "3.1";
  const std::vector<check::Report> pending{c, b, a};
  EXPECT_EQ(pick_automatic(pending, Settings{}, {}),
            (std::vector<AutoPick>{{c.id, "com.example.c", "3.1"}, {a.id, "com.example.a", "2.0"}}));
}

// The outcomes come in the reverse order of the picks, so matching by position would fail. A's
// older 1.0 is replaced by 2.0 and C gets a new entry. B succeeded, and its old entry 4 stays:
// success clears nothing. The failure of an application that was not picked leaves no trace, and
// com.z is untouched.
TEST(SchedulerFailures, RecordTheVersionEachFailedPickTried) {
  const std::vector<AutoPick> picks{{"/A.app", "com.a", "2.0"}, {"/B.app", "com.b", "5"}, {"/C.app", "com.c", "1.1"}};
  std::map<std::string, std::string> auto_failed{{"com.a", "1.0"}, {"com.b", "4"}, {"com.z", "9"}};
  const Outcomes outcomes{{"/C.app", phase::Failed{"no"}},
                          {"/B.app", phase::Done{"5"}},
                          {"/A.app", phase::Failed{"no"}},
                          {"/Other.app", phase::Failed{"not picked"}}};
  record_failures(picks, outcomes, auto_failed);
  EXPECT_EQ(auto_failed, (std::map<std::string, std::string>{
                             {"com.a", "2.0"}, {"com.b", "4"}, {"com.c", "1.1"}, {"com.z", "9"}}));
}

TEST(SchedulerNotification, Wordings) {
  const auto done = [](int n) { return std::vector(n, std::pair<std::string, loam_core::update::Phase>{"d", phase::Done{"2"}}); };
  // Takes the outcomes by value and adds to that copy, so a case can build on done(n) or start
  // from nothing.
  const auto with = [](Outcomes outcomes, int failed, int handed_off) {
    for (int i = 0; i < failed; ++i) outcomes.emplace_back("f", phase::Failed{"x"});
    for (int i = 0; i < handed_off; ++i) outcomes.emplace_back("h", phase::Handoff{"x"});
    return outcomes;
  };
  struct Case {
    Outcomes outcomes;
    std::optional<std::string> body;
  };
  // Hand-offs must not show: two of them alone give no notification, and one beside a single
  // update still reads "Updated 1 app.". A single failure switches to the other wording, even with
  // 0 updated.
  const Case cases[] = {
      {{}, std::nullopt},
      {with({}, 0, 2), std::nullopt},
      {done(1), "Updated 1 app."},
      {with(done(1), 0, 1), "Updated 1 app."},
      {done(3), "Updated 3 apps."},
      {with(done(2), 1, 0), "Updated 2; 1 need you. See History in Loam."},
      {with({}, 2, 1), "Updated 0; 2 need you. See History in Loam."},
  };
  for (const auto& c : cases) {
    const auto note = auto_update_notification(c.outcomes);
    // Stops at the first mismatch, so that when a note exists below, the expected text does too.
    ASSERT_EQ(note.has_value(), c.body.has_value()) << c.outcomes.size();
    if (note) {
      EXPECT_EQ(*note, (Notification{"Loam", *c.body}));
    }
  }
  EXPECT_EQ(self_install_notification("0.4.0"), (Notification{"Loam", "Updating Loam to 0.4.0."}));
}

}  // namespace
}  // namespace loam_lib
