#include "core/settings/change.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace loam_core::settings {
namespace {

using nlohmann::ordered_json;

Settings with(const std::function<void(Settings&)>& change) {
  Settings s;
  change(s);
  return s;
}

TEST(ChangedOver, KeepsWhatChangedElsewhereAndTakesWhatTheWindowChanged) {
  struct Case {
    const char* name;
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
         s.check_every_hours = 0;
         s.ignored = {"q"};
       }),
       Settings{}, Settings{},
       with([](auto& s) {
         s.check_every_hours = 0;
         s.ignored = {"q"};
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(changed_over(c.stored, c.seen, c.wanted), c.expected) << c.name;
}

ordered_json record(const Settings& s) { return ordered_json::parse(to_json(s)); }

Settings settings_of(const ordered_json& record) {
  auto value = json::from_nlohmann(record);
  if (!value) ADD_FAILURE() << value.error();
  auto read = value ? read_settings(*value) : Result<Settings>(Settings{});
  if (!read) ADD_FAILURE() << read.error();
  return read.value_or(Settings{});
}

// Each of the record's keys, changed alone, is taken, and only it: no setting is left out.
TEST(ChangedOver, TakesEachSettingTheWindowChangedAndOnlyIt) {
  const Settings seen;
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
  const ordered_json changed = {
      {"checkEveryHours", 1},       {"notify", false},         {"autoUpdate", false},
      {"menuBar", false},           {"showInDock", false},     {"ignored", ordered_json::array({"here"})},
      {"beta", ordered_json::array({"here"})},           {"skipped", {{"here", "2"}}}, {"snoozed", {{"here", 2}}},
      {"pinned", {{"here", 2}}},    {"autoSkipOpen", false},   {"autoNoPassword", false},
      {"askMajor", false},          {"quietHours", {{"from", 3}, {"to", 4}}},
      {"backupDays", 7},            {"backupMaxGb", 5},
  };
  ASSERT_EQ(changed.size(), record(seen).size());
  const ordered_json stored_record = record(stored);
  for (const auto& [key, value] : changed.items()) {
    ordered_json wanted = record(seen);
    wanted[key] = value;
    const ordered_json got = record(changed_over(stored, seen, settings_of(wanted)));
    for (const auto& [other, stored_value] : stored_record.items()) {
      if (other != key) {
        EXPECT_EQ(got[other], stored_value) << key << " changed " << other;
      } else if (value.is_object() && !value.empty() && other != "quietHours") {
        EXPECT_EQ(got[other].size(), 2u) << key;  // the stored entry and the window's
        EXPECT_EQ(got[other]["here"], value["here"]) << key;
      } else if (value.is_array()) {
        EXPECT_EQ(got[other], ordered_json::array({"elsewhere", "here"})) << key;
      } else {
        EXPECT_EQ(got[other], value) << key;
      }
    }
  }
}

}  // namespace
}  // namespace loam_core::settings
