/*
 * Checks state.json through real files, with a new temporary folder for each case: what a text
 * loads as, the exact bytes a save writes, and what a failed save leaves behind. Loading is all or
 * nothing, so the broken texts are expected to give the default state.
 */
#include "core/settings/state.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "core/testing/temp_dir.hpp"
#include "core/util/json_file.hpp"

namespace loam_core::settings {
namespace {

using loam_core::testing::read_file;
using loam_core::testing::TempDir;
using loam_core::testing::write_file;

// An expected state is the default one plus a change, so a row names only the fields it sets.
State with(const std::function<void(State&)>& change) {
  State s;
  change(s);
  return s;
}

// The broken object rows also hold a valid `installCounted` of true. A loader that kept the good
// fields and dropped the bad one would give a state other than the default, and the row would
// fail.
TEST(State, LoadTable) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    State expected;
  };
  const State defaults;
  const Case cases[] = {
      {"no file", std::nullopt, defaults},
      {"null check", R"({"lastCheck": null, "installCounted": true})",
       with([](auto& s) { s.install_counted = true; })},
      {"only one key", R"({"installCounted": true})", with([](auto& s) { s.install_counted = true; })},
      {"every field", R"({"lastCheck": 18446744073709551615, "notified": {"b": "2", "a": "1", "b": "3"},
          "lastSelfCheck": 0, "selfInstallFailed": "0.4.0", "autoFailed": {"x": "9"},
          "installCounted": true, "lastVersion": "0.3.3", "future": [1]})",
       with([](auto& s) {
         // The largest 64-bit value must load without loss, and 0 must stay a set value, distinct
         // from none. The repeated "b" inside the map takes the later "3", whereas a repeated
         // field key is an error. The unknown "future" is skipped.
         s.last_check = UINT64_MAX;
         s.notified = {{"a", "1"}, {"b", "3"}};
         s.last_self_check = 0;
         s.self_install_failed = "0.4.0";
         s.auto_failed = {{"x", "9"}};
         s.install_counted = true;
         s.last_version = "0.3.3";
       })},
      {"array form", R"([5, {}, null, null, {}, true])", with([](auto& s) {
         // The six values go by position, so the first is `last_check` and the sixth
         // `install_counted`; the seventh field, `last_version`, keeps its default.
         s.last_check = 5;
         s.install_counted = true;
       })},
      {"array form too long", R"([null, {}, null, null, {}, false, null, 1])", defaults},
      {"negative check", R"({"installCounted": true, "lastCheck": -5})", defaults},
      {"check as text", R"({"installCounted": true, "lastCheck": "5"})", defaults},
      {"fractional check", R"({"installCounted": true, "lastCheck": 5.0})", defaults},
      {"version as number", R"({"installCounted": true, "lastVersion": 3})", defaults},
      {"notified value null", R"({"installCounted": true, "notified": {"a": null}})", defaults},
      {"field twice", R"({"installCounted": true, "lastCheck": 1, "lastCheck": 1})", defaults},
      {"trailing text", R"({"installCounted": true},)", defaults},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.text) write_file(dir / "state.json", *c.text);
    EXPECT_EQ(load_state(dir.path()), c.expected) << c.name;
  }
}

// Compares whole files, so a change in key order, indentation or the absent final line end shows
// up. The default state must still write its seven keys.
TEST(State, SavedBytesAreExact) {
  TempDir dir;
  ASSERT_TRUE(save_state(dir.path(), State{}));
  EXPECT_EQ(read_file(dir / "state.json"),
            "{\n"
            "  \"lastCheck\": null,\n"
            "  \"notified\": {},\n"
            "  \"lastSelfCheck\": null,\n"
            "  \"selfInstallFailed\": null,\n"
            "  \"autoFailed\": {},\n"
            "  \"installCounted\": false,\n"
            "  \"lastVersion\": null\n"
            "}");

  State s;
  s.last_check = 1700000000;
  // Given with com.b first, but std::map sorts its keys, so the file lists com.a first.
  s.notified = {{"com.b", "2.0"}, {"com.a", "1.0"}};
  s.last_version = "0.3.3";
  s.install_counted = true;
  ASSERT_TRUE(save_state(dir.path(), s));
  EXPECT_EQ(read_file(dir / "state.json"),
            "{\n"
            "  \"lastCheck\": 1700000000,\n"
            "  \"notified\": {\n"
            "    \"com.a\": \"1.0\",\n"
            "    \"com.b\": \"2.0\"\n"
            "  },\n"
            "  \"lastSelfCheck\": null,\n"
            "  \"selfInstallFailed\": null,\n"
            "  \"autoFailed\": {},\n"
            "  \"installCounted\": true,\n"
            "  \"lastVersion\": \"0.3.3\"\n"
            "}");
  EXPECT_EQ(load_state(dir.path()), s);
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.tmp"));
}

// A folder that stands where the file should go makes the save fail. The folder inside it shows
// that the save did not clear the way by removing what was there.
TEST(State, FailedSaveChangesNothing) {
  TempDir dir;
  std::filesystem::create_directories(dir / "state.json/kept");
  EXPECT_EQ(save_state(dir.path(), State{}), fail(util::os_error_text(EISDIR)));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "state.json/kept"));
}

}  // namespace
}  // namespace loam_core::settings
