/*
 * Checks the tray icon in two layers. The pure functions are fed reports and flags directly, and
 * their menus are compared by id, text and enabled state. The stateful ones run against a RunWorld
 * whose stored reports and settings decide what is pending, in which order, and what Update All
 * takes. The refresh tests then read back what the desktop's icon holds and compare it with
 * tray_look called on the expected facts, so they check the gathering of facts and the locking
 * rather than the wording again.
 */
#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "shell/testing/pause_point.hpp"
#include "shell/testing/run_world.hpp"

#include "shell/testing/sample_reports.hpp"

namespace loam_lib {
namespace {

namespace check = loam_core::check;
using testing::sample_report;

// Numbering from 100 keeps the names equally long, so for up to 900 reports their order as text is
// also the order they are built in: 9 gives "App 100" to "App 108".
std::vector<check::Report> pending_named(std::size_t n) {
  std::vector<check::Report> reports;
  for (std::size_t i = 0; i < n; ++i) reports.push_back(sample_report("App " + std::to_string(100 + i)));
  return reports;
}

// A separator becomes "-", so one comparison covers the order of the items and the places of the
// dividing lines.
std::vector<std::string> ids_of(const TrayLook& look) {
  std::vector<std::string> ids;
  for (const auto& line : look.menu) ids.push_back(line.separator ? "-" : line.id);
  return ids;
}

// Finds the first item with the id. In a menu of more than eight applications "open" is therefore
// the "and N more" line, not "Open Loam". The reference points into `look`, which has to outlive
// it.
const MenuItem& line(const TrayLook& look, std::string_view id) {
  const auto it = std::ranges::find(look.menu, id, &MenuItem::id);
  EXPECT_NE(it, look.menu.end()) << id;
  return *it;
}

TEST(TrayLook, OnePendingUpdateAsAWhole) {
  const std::vector reports{sample_report("Foo", "1.2", "1.3")};
  // pending_count stays 0 here; tray_look takes the larger of it and the span's size, so the one
  // report still counts as 1.
  const TrayLook look = tray_look({.pending = reports, .update_all = 1});
  const TrayLook expected{
      .visible = true,
      .title = "1",
      .tooltip = "Loam — 1 update available",
      .menu = {{.id = "summary", .text = "1 update available", .enabled = false},
               {.id = "app:/Applications/Foo.app", .text = "    Foo  1.2 → 1.3"},
               MenuItem::line(),
               {.id = "update_all", .text = "Update All (1)", .accelerator = "CmdOrCtrl+U"},
               {.id = "check", .text = "Check Now", .accelerator = "CmdOrCtrl+R"},
               MenuItem::line(),
               {.id = "open", .text = "Open Loam"},
               {.id = "quit", .text = "Quit Loam", .accelerator = "CmdOrCtrl+Q"}}};
  EXPECT_EQ(look, expected);
}

TEST(TrayLook, CountsAndListsAtMostEightApplications) {
  struct Case {
    std::size_t pending;
    std::optional<std::string> title;
    std::string status;
    std::size_t items;
    std::optional<std::string> more;
  };
  // Eight and nine lie on either side of kMenuApps: 8 reports are all listed with no further line,
  // while 9 list 8 and leave 9 - 8 = 1 for the "more" line.
  const Case cases[] = {
      {0, std::nullopt, "Everything is up to date", 0, std::nullopt},
      {1, "1", "1 update available", 1, std::nullopt},
      {8, "8", "8 updates available", 8, std::nullopt},
      {9, "9", "9 updates available", 8, "    and 1 more…"},
      {20, "20", "20 updates available", 8, "    and 12 more…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pending);
    const auto reports = pending_named(c.pending);
    const TrayLook look = tray_look({.pending = reports, .update_all = c.pending});
    EXPECT_EQ(look.title, c.title);
    EXPECT_EQ(look.tooltip, "Loam — " + c.status);
    EXPECT_EQ(look.menu.front().text, c.status);

    std::vector<std::string> expected{"summary"};
    for (std::size_t i = 0; i < c.items; ++i) expected.push_back("app:" + reports[i].id);
    // The "more" line opens the window like the last entry does and shares its id, so "open"
    // occurs twice in the longer menus.
    if (c.more) expected.push_back("open");
    for (const char* id : {"-", "update_all", "check", "-", "open", "quit"}) expected.push_back(id);
    EXPECT_EQ(ids_of(look), expected);
    if (c.more) {
      // The summary is item 0 and the applications are items 1 to 8, so the "more" line is item 9.
      EXPECT_EQ(look.menu[1 + c.items].text, *c.more);
    }
    EXPECT_EQ(line(look, "update_all").enabled, c.pending > 0);
  }
}

TEST(TrayLook, BusyWordingsAndEnabling) {
  struct Case {
    std::size_t pending;
    bool checking;
    bool updating;
    std::string status;
    std::string update_all;
    bool update_all_enabled;
    std::string check;
    bool check_enabled;
  };
  // A pending count wins over "Checking…" in the status, so that wording needs a count of 0.
  // Checking alone leaves Update All enabled, while updating disables both actions but changes
  // only the wording of Update All: "Check Now" keeps its text and is merely greyed out.
  const Case cases[] = {
      {0, false, false, "Everything is up to date", "Update All (0)", false, "Check Now", true},
      {0, true, false, "Checking for updates…", "Update All (0)", false, "Checking…", false},
      {2, true, false, "2 updates available", "Update All (2)", true, "Checking…", false},
      {2, false, true, "2 updates available", "Updating…", false, "Check Now", false},
      {0, true, true, "Checking for updates…", "Updating…", false, "Checking…", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.update_all + " " + c.check);
    const auto reports = pending_named(c.pending);
    const TrayLook look =
        tray_look({.pending = reports, .update_all = c.pending, .checking = c.checking, .updating = c.updating});
    EXPECT_EQ(line(look, "summary").text, c.status);
    EXPECT_EQ(line(look, "update_all").text, c.update_all);
    EXPECT_EQ(line(look, "update_all").enabled, c.update_all_enabled);
    EXPECT_EQ(line(look, "check").text, c.check);
    EXPECT_EQ(line(look, "check").enabled, c.check_enabled);
  }
}

TEST(TrayLook, HiddenIconStillGetsItsMenu) {
  const TrayLook look = tray_look({.menu_bar = false});
  EXPECT_FALSE(look.visible);
  // With nothing pending there remain the summary, two separators, Update All, Check Now, Open and
  // Quit.
  EXPECT_EQ(look.menu.size(), 7u);
}

TEST(TrayLook, OfferWithoutBestFindingShowsAnEmptyVersion) {
  auto report = sample_report("Foo", "1.0", "2.0");
  report.best.reset();
  EXPECT_EQ(app_line(report), "    Foo  1.0 → ");
}

TEST(Pending, OnlyAvailableUnheldNotIgnoredReports) {
  // Only the hold differs from the plain sample, which the first case shows to be pending, so a
  // false result can come from nothing but the hold.
  auto held = [](check::Hold hold) {
    auto r = sample_report("Held");
    r.hold = hold;
    return r;
  };
  auto with_status = [](check::Status status) {
    auto r = sample_report("Other");
    r.status = status;
    return r;
  };
  // Matched against the report's bundle id, not its name or path.
  const std::vector<std::string> ignored{"com.example.ignored"};
  struct Case {
    std::string what;
    check::Report report;
    bool pending;
  };
  const Case cases[] = {
      {"available", sample_report("Foo"), true},
      {"skipped", held(check::hold::Skipped{"2.0"}), false},
      {"snoozed", held(check::hold::Snoozed{99}), false},
      {"pinned", held(check::hold::Pinned{1}), false},
      {"ignored", sample_report("Ignored"), false},
      {"up to date", sample_report("Foo", "2.0", ""), false},
      {"unsupported", with_status(check::Status::unsupported), false},
      {"failed", with_status(check::Status::failed), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pending(c.report, ignored), c.pending) << c.what;
}

TEST(Pending, SortedByLowerCasedNameKeepingTies) {
  auto named = [](std::string name, std::string path) {
    auto r = sample_report(name);
    r.id = path;
    return r;
  };
  testing::RunWorld w;
  // Lower-cased, "alp" comes before "alpha" as its prefix. "alpha" and "ALPHA" become equal keys,
  // so the stable sort leaves them in the order of their ids, a1 before a2. Sorting the names as
  // written would put "ALPHA" first.
  for (const auto& r : {named("Zeta", "z"), named("alpha", "a1"), named("Émile", "e"), named("ALPHA", "a2"),
                        named("Alp", "a0"), named("beta", "b")}) {
    w.inner->reports.emplace(r.id, r);
  }
  std::vector<std::string> order;
  for (const auto& r : w.inner->pending()) order.push_back(r.id);
  // "é" sorts after ASCII letters by its UTF-8 bytes.
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "a1", "a2", "b", "z", "e"}));
}

TEST(UpdateAll, LeavesOutNoticesAndAskedMajors) {
  auto major = sample_report("Major", "1.0", "2.0");
  major.major = true;
  auto notice = sample_report("Notice");
  notice.notice = check::notice::Setapp{};
  const auto plain = sample_report("Plain");
  // The notice is left out on both rounds, the major update only while the user wants to be asked.
  // A fresh world each time keeps the settings and reports of one round out of the next.
  for (const bool ask_major : {true, false}) {
    testing::RunWorld w;
    for (const auto& r : {plain, major, notice}) w.inner->reports.emplace(r.id, r);
    save_settings(w.desktop, *w.inner, [&] {
      Settings s;
      s.ask_major = ask_major;
      return s;
    }());
    const auto expected = ask_major ? std::vector{plain.id} : std::vector{major.id, plain.id};  // in name order
    EXPECT_EQ(update_all_ids(*w.inner), expected) << ask_major;
  }
}

TEST(MenuIds, ReportIdAfterTheAppPrefix) {
  EXPECT_EQ(app_item_id("/Applications/Foo.app"), "app:/Applications/Foo.app");
  EXPECT_EQ(report_id_of("app:/Applications/Foo.app"), "/Applications/Foo.app");
  // A bare prefix gives an empty id, which differs from no id at all; the prefix is also matched
  // with its case.
  EXPECT_EQ(report_id_of("app:"), "");
  EXPECT_EQ(report_id_of("open"), std::nullopt);
  EXPECT_EQ(report_id_of("App:/x"), std::nullopt);
}

TEST(RefreshTray, PutsTheLookOnTheIcon) {
  testing::RunWorld w;
  auto stored = sample_report("Foo", "1.2", "1.3");
  w.inner->reports.emplace(stored.id, stored);
  save_settings(w.desktop, *w.inner, [] {
    Settings s;
    s.menu_bar = false;
    return s;
  }());
  refresh_tray(w.desktop, *w.inner);
  const auto tray = *w.desktop.tray("loam");
  EXPECT_FALSE(tray.visible);
  EXPECT_EQ(tray.title, "1");
  EXPECT_EQ(tray.tooltip, "Loam — 1 update available");
  // The temporary vector lives until the end of this statement, which is long enough for the span
  // because the look holds strings of its own.
  EXPECT_EQ(tray.menu, tray_look({.pending = std::vector{stored}, .update_all = 1, .menu_bar = false}).menu);

  // Before the icon exists nothing happens.
  w.inner->tray.reset();
  (void)w.desktop.take_calls();
  // Without a tray id refresh_tray returns before it touches the desktop, so the record emptied
  // just above has to stay empty.
  refresh_tray(w.desktop, *w.inner);
  EXPECT_TRUE(w.desktop.calls().empty());
}

TEST(RefreshTray, ListsTheFirstInNameOrderAndCountsTheRest) {
  testing::RunWorld w;
  std::vector<check::Report> pending;
  // Nearly in reverse order and in mixed case, so the expected menu can come only from sorting by
  // lower-cased name. The eight listed run from Alpha to hotel; India, Juliet, kilo and Émile are
  // left to the count.
  for (const char* name : {"kilo", "Juliet", "India", "hotel", "Golf", "foxtrot", "Echo", "delta", "Charlie", "Émile",
                           "bravo", "Alpha"}) {
    pending.push_back(sample_report(name));
  }
  // This is Juliet, tenth in name order and so not listed. Update All must still leave it out,
  // which gives 12 - 1 = 11 and shows that the count covers more than the listed reports.
  pending[1].major = true;  // asked about, so left out of Update All
  auto ignored = sample_report("Ignored");
  // Would sort before Alpha and take the first application line if it were wrongly held to be
  // pending.
  auto up_to_date = sample_report("Aardvark", "2.0", "");
  for (const auto& report : pending) w.inner->reports.emplace(report.id, report);
  w.inner->reports.emplace(ignored.id, ignored);
  w.inner->reports.emplace(up_to_date.id, up_to_date);
  save_settings(w.desktop, *w.inner, [] {
    Settings s;
    s.ignored = {"com.example.ignored"};
    s.ask_major = true;
    return s;
  }());

  refresh_tray(w.desktop, *w.inner);
  pending = w.inner->pending();  // in name order
  ASSERT_EQ(pending.size(), 12u);
  const auto tray = *w.desktop.tray("loam");
  EXPECT_EQ(tray.title, "12");
  // refresh_tray passes eight reports and a count of 12, this call all twelve reports and no
  // count; both ways have to give the same menu.
  EXPECT_EQ(tray.menu, tray_look({.pending = pending, .update_all = 11}).menu);
  EXPECT_EQ(tray.menu[1].text, "    Alpha  1.0 → 2.0");
  EXPECT_EQ(tray.menu[9].text, "    and 4 more…");
  EXPECT_EQ(update_all_ids(*w.inner).size(), 11u);
}

TEST(RefreshTray, ConcurrentRefreshesEndInTheCurrentState) {
  testing::RunWorld w;
  // The checkpoint lies after the facts are read and before the icon is set, with tray_lock held
  // but reports_lock already released.
  testing::PausePoint showing(w.test, "refresh tray");
  // The first refresh has worked out the look of no pending update and is about to show it.
  auto first = std::async(std::launch::async, [&] { refresh_tray(w.desktop, *w.inner); });
  showing.wait_reached();
  const auto report = sample_report("Foo", "1.0", "2.0");
  {
    // The paused refresh no longer holds this lock, so the report can be stored now, too late for
    // the look it has worked out.
    std::lock_guard lock(w.inner->reports_lock);
    w.inner->reports.emplace(report.id, report);
  }
  auto second = std::async(std::launch::async, [&] { refresh_tray(w.desktop, *w.inner); });
  // The second refresh must have ended or be waiting for tray_lock before the first goes on.
  // Otherwise it might start only after the first was done, and the test would pass even without
  // the lock.
  testing::wait_ended_or_held(second, w.inner->tray_lock);
  showing.resume();
  first.get();
  second.get();

  const auto tray = *w.desktop.tray("loam");
  // The second refresh reads the reports only once the first has shown its outdated look, so the
  // later look stays. Were the lock not held across both steps, the first could write its empty
  // title last.
  EXPECT_EQ(tray.title, "1");
  EXPECT_EQ(tray.menu, tray_look({.pending = std::vector{report}, .update_all = 1}).menu);
}

}  // namespace
}  // namespace loam_lib
