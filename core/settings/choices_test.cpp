/*
 * Checks the path from a user's choices to a notification: holds are worked out against a fixed
 * clock, unheld updates are picked by comparing them with the versions already announced, and the
 * picked reports are put into words. Reports pass between the last two steps as pointers, so the
 * vector that owns them must outlive the list made from it. Only the last test reads the real
 * clock.
 */
#include "core/settings/choices.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

namespace loam_core::settings {
namespace {

using check::Report;
using check::Status;
namespace hold = check::hold;

// A fixed present lets the rows place a snooze's end exactly: one second before it, at it and one
// second after it.
constexpr std::uint64_t kNow = 1'700'000'000;

// Uses one finding for the offer, both as the best and as the whole list of findings. Its
// `is_update` follows the status, so an up-to-date report does not carry a finding that claims to
// be an update.
Report report(std::string bundle_id, std::optional<std::string> offer,
              Status status = Status::updateAvailable, std::string name = "App") {
  Report r;
  r.app.bundle_id = std::move(bundle_id);
  r.app.name = std::move(name);
  r.status = status;
  if (offer) {
    sources::Finding best;
    best.version = *offer;
    best.is_update = status == Status::updateAvailable;
    r.best = best;
    r.findings = {best};
  }
  return r;
}

// Skips match the exact version: with 2.0 skipped, 2.0.1 is not held by the skip and falls through
// to the snooze. Pins compare major numbers: pin 3 holds 4.1 but lets 3.9 through. The V10.1 row
// with pin 9 needs a numeric comparison, since as text "10" sorts before "9".
TEST(Choices, ApplyTable) {
  struct Case {
    const char* name;
    Report report;
    std::function<void(Settings&)> choose;
    std::optional<check::Hold> expected;
  };
  // Each of these choices alone would hold an available 2.0, so a row that expects no hold in
  // spite of them shows that the status, the absent best finding or the exact bundle id ruled them
  // out.
  auto all_three = [](Settings& s) {
    s.skipped["id"] = "2.0";
    s.snoozed["id"] = kNow + 100;
    s.pinned["id"] = 1;
  };
  const Case cases[] = {
      {"up to date keeps no hold", report("id", "2.0", Status::upToDate), all_three, std::nullopt},
      {"no best finding", report("id", std::nullopt), all_three, std::nullopt},
      {"skipped and snoozed: skipped wins", report("id", "2.0"), all_three, hold::Skipped{"2.0"}},
      {"other skipped version, snooze next", report("id", "2.0.1"), all_three,
       hold::Snoozed{kNow + 100}},
      {"other skipped version only", report("id", "2.0.1"),
       [](Settings& s) { s.skipped["id"] = "2.0"; }, std::nullopt},
      {"snooze until now has ended", report("id", "2.0"),
       [](Settings& s) { s.snoozed["id"] = kNow; }, std::nullopt},
      {"snooze one second on", report("id", "2.0"),
       [](Settings& s) { s.snoozed["id"] = kNow + 1; }, hold::Snoozed{kNow + 1}},
      {"ended snooze, then pin", report("id", "4.1"),
       [](Settings& s) {
         s.snoozed["id"] = kNow - 1;
         s.pinned["id"] = 3;
       },
       hold::Pinned{3}},
      {"pin same major", report("id", "3.9"), [](Settings& s) { s.pinned["id"] = 3; }, std::nullopt},
      {"pin, no number in offer", report("id", "beta"), [](Settings& s) { s.pinned["id"] = 3; },
       std::nullopt},
      {"pin skips leading words", report("id", "V10.1"), [](Settings& s) { s.pinned["id"] = 9; },
       hold::Pinned{9}},
      {"other bundle id", report("ID", "2.0"), all_three, std::nullopt},
  };
  for (const auto& c : cases) {
    Settings settings;
    c.choose(settings);
    Report r = c.report;
    r.hold = hold::Pinned{99};  // an earlier hold never survives
    apply_choices(r, settings, kNow);
    EXPECT_EQ(r.hold, c.expected) << c.name;
  }
}

// Keeps the order, so the comparisons below check the order of announcement too.
std::vector<std::string> ids(const std::vector<const Report*>& reports) {
  std::vector<std::string> out;
  for (const auto* r : reports) out.push_back(r->app.bundle_id);
  return out;
}

// The old entry for the ignored app must survive unchanged: being passed over neither updates nor
// removes what was recorded. The second call gets the same reports and returns none because the
// first call wrote 1.0 and 2.0 into the state.
TEST(Choices, FreshUpdatesAnnounceEachVersionOnce) {
  Report held = report("held", "1.0");
  held.hold = hold::Skipped{"1.0"};
  std::vector<Report> reports = {
      report("b", "2.0"), report("ignored", "1.0"), held, report("current", "1.0", Status::upToDate),
      report("a", "1.0"), report("no-best", std::nullopt),
  };
  const std::vector<std::string> ignored = {"ignored"};
  State state;
  state.notified["ignored"] = "0.1";

  EXPECT_EQ(ids(fresh_updates(reports, ignored, state)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(state.notified, (std::map<std::string, std::string>{
                                {"a", "1.0"}, {"b", "2.0"}, {"ignored", "0.1"}}));
  EXPECT_TRUE(fresh_updates(reports, ignored, state).empty());

  // The new offer 2.1 differs from the recorded 2.0, so b is announced again, while a is still at
  // its recorded 1.0 and stays quiet.
  reports[0] = report("b", "2.1");
  auto fresh = fresh_updates(reports, ignored, state);
  ASSERT_EQ(ids(fresh), std::vector<std::string>{"b"});
  EXPECT_EQ(fresh[0], &reports[0]);
  EXPECT_EQ(state.notified["b"], "2.1");
}

// Only a single report's wording gives a version. From two on, the first two names appear in the
// given order and the rest are counted: four reports give two names and "2 more". A report without
// a best finding has no version to show, so alone it yields no notification.
TEST(Choices, NotificationWording) {
  const Report a = report("a", "1.2", Status::updateAvailable, "Foo");
  const Report b = report("b", "3", Status::updateAvailable, "Bar");
  const Report c = report("c", "4", Status::updateAvailable, "Baz");
  const Report d = report("d", "5", Status::updateAvailable, "Qux");
  const Report bare = report("e", std::nullopt, Status::updateAvailable, "Bare");
  using List = std::vector<const Report*>;
  EXPECT_EQ(notification_text(List{}), std::nullopt);
  EXPECT_EQ(notification_text(List{&bare}), std::nullopt);
  EXPECT_EQ(notification_text(List{&a}), (Notification{"Update available", "Foo 1.2 is available."}));
  EXPECT_EQ(notification_text(List{&a, &b}),
            (Notification{"2 updates available", "Foo and Bar have updates."}));
  EXPECT_EQ(notification_text(List{&a, &b, &c}),
            (Notification{"3 updates available", "Foo, Bar and 1 more have updates."}));
  EXPECT_EQ(notification_text(List{&c, &a, &b, &d}),
            (Notification{"4 updates available", "Baz, Foo and 2 more have updates."}));
}

TEST(Choices, ClockGivesWholeUnixSeconds) {
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const auto now = now_secs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 5);
}

}  // namespace
}  // namespace loam_core::settings
