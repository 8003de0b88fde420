/*
 * Checks the merge of one window's changes into the stored settings in three ways. A table of
 * named cases covers the rules, a loop over the JSON keys checks that each setting is merged
 * independently of the others, and two large lists check cost and order. The key loop works on
 * JSON records, so it follows the keys to_json writes instead of naming members in its checks.
 */
#include "core/settings/change.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace loam_core::settings {
namespace {

using nlohmann::ordered_json;

// Starts from the defaults, so a case spells out only the members in which it differs from them.
Settings with(const std::function<void(Settings&)>& change) {
  Settings s;
  change(s);
  return s;
}

TEST(ChangedOver, KeepsWhatChangedElsewhereAndTakesWhatTheWindowChanged) {
  struct Case {
    const char* name;
    // The first three are the arguments of changed_over in its order; a plain Settings{} among
    // them stands for the defaults.
    Settings stored, seen, wanted, expected;
  };
  const Case cases[] = {
      {"a skip made elsewhere holds when the window turns notify off",
       with([](auto& s) { s.skipped = {{"atlas", "2.2"}}; }), Settings{}, with([](auto& s) { s.notify = false; }),
       with([](auto& s) {
         s.skipped = {{"atlas", "2.2"}};
         s.notify = false;
       })},
      {"a value the window left alone stays as stored, also where the window saw another",
       with([](auto& s) { s.notify = false; }), Settings{}, with([](auto& s) { s.ignored = {"b"}; }),
       with([](auto& s) {
         s.notify = false;
         s.ignored = {"b"};
       })},
      {"an application ignored here joins one ignored elsewhere",
       with([](auto& s) { s.ignored = {"x"}; }), Settings{}, with([](auto& s) { s.ignored = {"b"}; }),
       with([](auto& s) { s.ignored = {"x", "b"}; })},
      {"one taken out here goes, one ignored elsewhere stays",
       with([](auto& s) { s.ignored = {"a", "x"}; }), with([](auto& s) { s.ignored = {"a"}; }), Settings{},
       with([](auto& s) { s.ignored = {"x"}; })},
      {"Reset clears what the window saw, not what came since",
       with([](auto& s) {
         // The entries for "a" are also in what the window saw, so going back to the defaults
         // removes them. "x", "y" and "z" are only in the stored settings and must survive.
         s.ignored = {"a", "x"};
         s.beta = {"a"};
         s.skipped = {{"a", "1"}, {"y", "2"}};
         s.snoozed = {{"a", 5}};
         s.pinned = {{"z", 3}};
       }),
       with([](auto& s) {
         s.ignored = {"a"};
         s.beta = {"a"};
         s.skipped = {{"a", "1"}};
         s.snoozed = {{"a", 5}};
       }),
       Settings{},
       with([](auto& s) {
         s.ignored = {"x"};
         s.skipped = {{"y", "2"}};
         s.pinned = {{"z", 3}};
       })},
      {"an entry changed here takes the window's value",
       with([](auto& s) { s.pinned = {{"a", 3}}; }), with([](auto& s) { s.pinned = {{"a", 3}}; }),
       with([](auto& s) { s.pinned = {{"a", 4}}; }), with([](auto& s) { s.pinned = {{"a", 4}}; })},
      {"an entry changed elsewhere and left alone here keeps its new value",
       with([](auto& s) { s.skipped = {{"a", "2.1"}}; }), with([](auto& s) { s.skipped = {{"a", "2.0"}}; }),
       with([](auto& s) { s.skipped = {{"a", "2.0"}}; }), with([](auto& s) { s.skipped = {{"a", "2.1"}}; })},
      {"an entry removed elsewhere and left alone here stays removed", Settings{},
       with([](auto& s) { s.snoozed = {{"a", 9}}; }), with([](auto& s) { s.snoozed = {{"a", 9}}; }), Settings{}},
      {"quiet hours changed here", with([](auto& s) { s.quiet_hours = QuietHours{22, 7}; }),
       with([](auto& s) { s.quiet_hours = QuietHours{22, 7}; }), with([](auto& s) { s.quiet_hours = QuietHours{23, 7}; }),
       with([](auto& s) { s.quiet_hours = QuietHours{23, 7}; })},
      {"nothing changed here: the stored settings as they are",
       with([](auto& s) {
         // Zero differs from the default of 6 that the window saw and wanted alike, so it shows
         // that an unchanged default does not overwrite a stored value.
         s.check_every_hours = 0;
         s.ignored = {"q"};
       }),
       Settings{}, Settings{},
       with([](auto& s) {
         s.check_every_hours = 0;
         s.ignored = {"q"};
       })},
  };
  // EXPECT_EQ lets the remaining cases run after a failure, and the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(changed_over(c.stored, c.seen, c.wanted), c.expected) << c.name;
}

// Goes through the written text, so the keys compared are those that would stand in the file.
ordered_json record(const Settings& s) { return ordered_json::parse(to_json(s)); }

Settings settings_of(const ordered_json& record) {
  auto value = json::from_nlohmann(record);
  if (!value) ADD_FAILURE() << value.error();
  // An unreadable value is replaced by the defaults here, so the error is reported once and never
  // dereferenced. The test goes on after the recorded failure because the function still has to
  // return something.
  auto read = value ? read_settings(*value) : Result<Settings>(Settings{});
  if (!read) ADD_FAILURE() << read.error();
  return read.value_or(Settings{});
}

// Each of the record's keys, changed alone, is taken, and only it: no setting is left out.
TEST(ChangedOver, TakesEachSettingTheWindowChangedAndOnlyIt) {
  const Settings seen;
  // Every member differs from its default. If the merge copied an untouched setting from the
  // window, which holds defaults, the comparison with the stored record would show it.
  const Settings stored = with([](auto& s) {
    s.check_every_hours = 24;
    s.notify = false;
    s.auto_update = false;
    s.menu_bar = false;
    s.show_in_dock = false;
    s.ignored = {"elsewhere"};
    s.beta = {"elsewhere"};
    s.skipped = {{"elsewhere", "1"}};
    s.snoozed = {{"elsewhere", 1}};
    s.pinned = {{"elsewhere", 1}};
    s.auto_skip_open = false;
    s.auto_no_password = false;
    s.ask_major = false;
    s.quiet_hours = QuietHours{1, 2};
    s.backup_days = 90;
    s.backup_max_gb = 25;
  });
  // One new value for each key, each different from the default in `seen`, so that every row is a
  // real change.
  const ordered_json changed = {
      {"checkEveryHours", 1},       {"notify", false},         {"autoUpdate", false},
      {"menuBar", false},           {"showInDock", false},     {"ignored", ordered_json::array({"here"})},
      {"beta", ordered_json::array({"here"})},           {"skipped", {{"here", "2"}}}, {"snoozed", {{"here", 2}}},
      {"pinned", {{"here", 2}}},    {"autoSkipOpen", false},   {"autoNoPassword", false},
      {"askMajor", false},          {"quietHours", {{"from", 3}, {"to", 4}}},
      {"backupDays", 7},            {"backupMaxGb", 5},
  };
  // A key added to the written record without a row above fails here, before the loop could pass
  // over it unnoticed.
  ASSERT_EQ(changed.size(), record(seen).size());
  const ordered_json stored_record = record(stored);
  for (const auto& [key, value] : changed.items()) {
    // Built afresh from `seen` in each round, so exactly one key differs between what the window
    // saw and what it wants.
    ordered_json wanted = record(seen);
    wanted[key] = value;
    const ordered_json got = record(changed_over(stored, seen, settings_of(wanted)));
    for (const auto& [other, stored_value] : stored_record.items()) {
      // Looks at the whole stored record for each changed key, which catches a change that leaks
      // into another setting.
      if (other != key) {
        EXPECT_EQ(got[other], stored_value) << key << " changed " << other;
      } else if (value.is_object() && !value.empty() && other != "quietHours") {
        EXPECT_EQ(got[other].size(), 2u) << key;  // the stored entry and the window's
        EXPECT_EQ(got[other]["here"], value["here"]) << key;
      } else if (value.is_array()) {
        // The stored member comes first because added ones are appended.
        EXPECT_EQ(got[other], ordered_json::array({"elsewhere", "here"})) << key;
      } else {
        EXPECT_EQ(got[other], value) << key;
      }
    }
  }
}

// An id that counts every comparison made of it.
struct CountedId {
  std::string text;
  // Shared by all objects of the type, so a test has to zero it just before the call it measures.
  static inline std::size_t comparisons = 0;
  friend bool operator<(const CountedId& a, const CountedId& b) {
    ++comparisons;
    return a.text < b.text;
  }
  // Equality is counted as well, so a linear search with == would show in the total just as
  // ordered look-ups do.
  friend bool operator==(const CountedId& a, const CountedId& b) {
    ++comparisons;
    return a.text == b.text;
  }
};

// The number in each id equals its index, which lets the checks below work out the text expected
// at any position.
std::vector<CountedId> counted_ids(const std::string& prefix, std::size_t n) {
  std::vector<CountedId> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back({prefix + std::to_string(i)});
  return ids;
}

// A window that adds many ids at once (a list of thousands ignored) over as many stored elsewhere
// costs n log n comparisons, not one search of the stored list per added id; the merge is
// exact: the stored ids in their order less the one taken out, then each added id once.
TEST(ChangedOver, ManyAddedIdsAreMergedAsSets) {
  constexpr std::size_t kIds = 20'000;
  std::vector<CountedId> stored = counted_ids("elsewhere.", kIds);
  // The one id the window saw is missing from `wanted`, so the merge has to take it out of the
  // stored list.
  const std::vector<CountedId> seen = {stored.front()};
  std::vector<CountedId> wanted = counted_ids("here.", kIds);
  wanted.push_back(wanted.front());  // given twice, added once
  // Only the merge is to be measured, so the count starts after the lists are built.
  CountedId::comparisons = 0;
  take_changed_members(stored, seen, wanted);
  // A few passes of 40,000 ids through sets of them (16 comparisons a look-up); one search of
  // the stored list per added id would be 6 * 10^8.
  EXPECT_LT(CountedId::comparisons, 5 * 2 * kIds * 16);
  // 20,000 stored less one removed, plus 20,000 added, gives 39,999; the repeated id adds nothing.
  ASSERT_EQ(stored.size(), 2 * kIds - 1);
  // "elsewhere.0" is gone, so each remaining stored id sits one place before its number.
  for (std::size_t i = 1; i < kIds; ++i) ASSERT_EQ(stored[i - 1].text, "elsewhere." + std::to_string(i));
  // The added ids start at index 19,999, right after the 19,999 stored ones that remain.
  for (std::size_t i = 0; i < kIds; ++i) ASSERT_EQ(stored[kIds - 1 + i].text, "here." + std::to_string(i));
}

// The same through the settings: 80,000 ignored ids added in one change join those stored.
TEST(ChangedOver, EightyThousandIgnoredIdsJoinTheStoredOnes) {
  constexpr std::size_t kIds = 80'000;
  const Settings stored = with([](auto& s) { s.ignored = {"elsewhere"}; });
  const Settings wanted = with([&](auto& s) {
    for (std::size_t i = 0; i < kIds; ++i) s.ignored.push_back("id." + std::to_string(i));
  });
  // The window saw an empty list, so each of its ids counts as added.
  const Settings next = changed_over(stored, Settings{}, wanted);
  ASSERT_EQ(next.ignored.size(), kIds + 1);
  EXPECT_EQ(next.ignored.front(), "elsewhere");
  // The last id is number 79999, as given. In sorted order "id.9999" would come last, so this also
  // shows that the merge does not sort.
  EXPECT_EQ(next.ignored.back(), "id." + std::to_string(kIds - 1));
}

}  // namespace
}  // namespace loam_core::settings
