/*
 * Checks the history through its public functions, mostly against real files in a temporary folder
 * made for each test. Exact bytes, trimming at its limits, accepted and rejected file forms,
 * failing writes and parallel appends are covered. Times are derived from one fixed moment passed
 * in as now, so results do not depend on the clock.
 */
#include "core/history.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.hpp"
#include "core/util/json_file.hpp"

namespace loam_core::history {
namespace {

using loam_core::testing::read_file;
using loam_core::testing::TempDir;
using loam_core::testing::write_file;

constexpr std::uint64_t kNow = 1'700'000'000;

// Builds an entry that differs from others by time and name; how and outcome keep their defaults,
// manual and updated. The name is moved last because the id and bundle id are built from it first.
Entry entry(std::uint64_t at, std::string name) {
  Entry e;
  e.at = at;
  e.id = "/Applications/" + name + ".app";
  e.bundle_id = "com.example." + name;
  e.name = std::move(name);
  e.from = "1.0";
  e.to = "2.0";
  e.source = "sparkle";
  return e;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(History, AppendWritesCompactBytes) {
  TempDir dir;
  const auto folder = dir / "support/deeper";
  Entry failed = entry(kNow, "Foo");
  failed.how = Trigger::automatic;
  failed.outcome = Outcome::failed;
  failed.message = "codesign: \"bad\"\n";
  // Leaves to, source and message unset, so the expected text shows them as null, and how at its
  // default.
  Entry rolled;
  rolled.at = kNow - 5;
  rolled.id = "/Applications/Bär.app";
  rolled.bundle_id = "b";
  rolled.name = "Bär";
  rolled.from = "3";
  rolled.outcome = Outcome::rolledBack;
  // Passed oldest first, while the expected bytes have the newest first, so the sort is tested
  // too. The folder does not exist yet and append has to create both levels.
  ASSERT_TRUE(append(folder, {rolled, failed}, kNow));
  EXPECT_EQ(read_file(folder / "history.json"),
            R"([{"at":1700000000,"id":"/Applications/Foo.app","bundleId":"com.example.Foo",)"
            R"("name":"Foo","from":"1.0","to":"2.0","source":"sparkle","how":"automatic",)"
            R"("outcome":"failed","message":"codesign: \"bad\"\n"},)"
            R"({"at":1699999995,"id":"/Applications/Bär.app","bundleId":"b","name":"Bär",)"
            R"("from":"3","to":null,"source":null,"how":"manual","outcome":"rolledBack",)"
            R"("message":null}])");
  EXPECT_EQ(load(folder), (std::vector<Entry>{failed, rolled}));
  // No temporary file may stay behind after a successful write.
  EXPECT_FALSE(std::filesystem::exists(folder / "history.json.tmp"));
  EXPECT_EQ(to_json({}), "[]");
}

TEST(History, AppendingNothingTouchesNothing) {
  TempDir dir;
  EXPECT_TRUE(append(dir / "support", {}, kNow));
  EXPECT_FALSE(std::filesystem::exists(dir / "support"));
  EXPECT_TRUE(load(dir / "support").empty());
}

TEST(History, TrimsByAgeOrderAndCount) {
  // The entries surround the age limit: "edge" is exactly 2,592,000 seconds old and stays, "old"
  // is one second older and goes. The two entries at kNow - 10 show that equal times keep their
  // order.
  std::vector<Entry> list = {
      entry(kNow - kKeepSeconds, "edge"),     entry(kNow - kKeepSeconds - 1, "old"),
      entry(kNow + 60, "future"),             entry(kNow - 10, "same-first"),
      entry(kNow - 10, "same-second"),        entry(0, "epoch"),
  };
  EXPECT_EQ(names(trimmed(list, kNow)),
            (std::vector<std::string>{"future", "same-first", "same-second", "edge"}));

  std::vector<Entry> many;
  // Makes 1,001 entries, each a second older than the one before. The oldest is just 1,000 seconds
  // old, so the count limit alone removes it and "999" becomes the last.
  for (std::uint64_t i = 0; i <= kMaxEntries; ++i) many.push_back(entry(kNow - i, std::to_string(i)));
  auto kept = trimmed(many, kNow);
  ASSERT_EQ(kept.size(), kMaxEntries);
  EXPECT_EQ(kept.front().name, "0");
  EXPECT_EQ(kept.back().name, std::to_string(kMaxEntries - 1));
}

// Entries at the same time: those already in the file come first.
TEST(History, AppendKeepsFileEntriesFirstAtTheSameTime) {
  TempDir dir;
  ASSERT_TRUE(append(dir.path(), {entry(kNow, "from-file")}, kNow));
  // The stale entry is dropped in the same call that adds it, because trimming runs over the
  // joined list.
  ASSERT_TRUE(append(dir.path(), {entry(kNow, "new"), entry(kNow - kKeepSeconds - 1, "stale")}, kNow));
  EXPECT_EQ(names(load(dir.path())), (std::vector<std::string>{"from-file", "new"}));
}

TEST(History, LoadTable) {
  const std::string good =
      R"({"at":5,"id":"i","bundleId":"b","name":"n","from":"1","to":"2","source":"github",)"
      R"("how":"manual","outcome":"updated","message":null})";
  Entry expected;
  expected.at = 5;
  expected.id = "i";
  expected.bundle_id = "b";
  expected.name = "n";
  expected.from = "1";
  expected.to = "2";
  expected.source = "github";
  // The expected entry when "to" and "source" are missing from the text; their absence is not an
  // error.
  Entry bare = expected;
  bare.to.reset();
  bare.source.reset();
  Entry rolled = expected;
  rolled.outcome = Outcome::rolledBack;
  rolled.how = Trigger::automatic;

  struct Case {
    const char* name;
    std::string text;
    std::vector<Entry> expected;
  };
  // An empty expected list means the text must be rejected. Several of those cases put a good
  // entry before the bad one, to show that the good one is not returned alone. The array form
  // needs all ten values, so nine and eleven both fail. "key twice" cuts the closing brace off the
  // good entry and adds a second "at".
  const Case cases[] = {
      {"one entry", "[" + good + "]", {expected}},
      {"white space around", " \n[ " + good + " ]\n", {expected}},
      {"optional keys missing",
       R"([{"at":5,"id":"i","bundleId":"b","name":"n","from":"1","how":"manual","outcome":"updated"}])",
       {bare}},
      {"variants as objects, unknown key",
       R"([{"x":[1],"at":5,"id":"i","bundleId":"b","name":"n","from":"1","to":"2","source":"github",)"
       R"("how":{"automatic":null},"outcome":{"rolledBack":null}}])",
       {rolled}},
      {"array form", R"([[5,"i","b","n","1","2","github","manual","updated",null]])", {expected}},
      {"array form of nine", R"([[5,"i","b","n","1","2","github","manual","updated"]])", {}},
      {"array form of eleven", R"([[5,"i","b","n","1","2","github","manual","updated",null,1]])", {}},
      {"no outcome",
       "[" + good + R"(,{"at":5,"id":"i","bundleId":"b","name":"n","from":"1","how":"manual"}])", {}},
      {"unknown trigger", "[" + good + R"(,{"at":5,"id":"i","bundleId":"b","name":"n","from":"1",)"
                           R"("how":"Manual","outcome":"updated"}])", {}},
      {"variant object with a value",
       R"([{"at":5,"id":"i","bundleId":"b","name":"n","from":"1","how":{"manual":1},"outcome":"updated"}])",
       {}},
      {"key twice", "[" + good.substr(0, good.size() - 1) + R"(,"at":6}])", {}},
      {"negative time", R"([{"at":-5,"id":"i","bundleId":"b","name":"n","from":"1","how":"manual","outcome":"updated"}])", {}},
      {"fractional time", R"([{"at":5.5,"id":"i","bundleId":"b","name":"n","from":"1","how":"manual","outcome":"updated"}])", {}},
      {"version as number", R"([{"at":5,"id":"i","bundleId":"b","name":"n","from":1,"how":"manual","outcome":"updated"}])", {}},
      {"not an array", good, {}},
      {"trailing text", "[" + good + "]]", {}},
      {"invalid UTF-8", "[" + good + "]\xFF", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "history.json", c.text);
    // The case name is printed on failure, since the loop's line number would not tell the cases
    // apart.
    EXPECT_EQ(load(dir.path()), c.expected) << c.name;
  }
}

TEST(History, DamagedFileIsReplacedByTheNextAppend) {
  TempDir dir;
  // The entry lacks "outcome", which is required, so the whole file counts as damaged.
  write_file(dir / "history.json",
             R"([{"at":5,"id":"i","bundleId":"b","name":"n","from":"1","how":"manual"}])");
  EXPECT_TRUE(load(dir.path()).empty());
  ASSERT_TRUE(append(dir.path(), {entry(kNow, "new")}, kNow));
  EXPECT_EQ(names(load(dir.path())), std::vector<std::string>{"new"});
}

TEST(History, FailedAppendChangesNothing) {
  TempDir dir;
  // A folder that is not empty stands where the file belongs, so it can be neither read as text
  // nor replaced by a file. The error must be the system's text for EISDIR, and the folder must
  // survive.
  std::filesystem::create_directories(dir / "history.json/kept");
  EXPECT_EQ(append(dir.path(), {entry(kNow, "x")}, kNow), fail(util::os_error_text(EISDIR)));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "history.json/kept"));
  EXPECT_EQ(append("", {entry(kNow, "x")}, kNow), fail("no folder"));
}

TEST(History, ConcurrentAppendsLoseNothing) {
  TempDir dir;
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every entry has the same time and the 80 in total are far below 1,000, so trimming
        // removes none. A smaller count at the end can then only come from one append overwriting
        // another's result.
        auto added = append(dir.path(), {entry(kNow, std::to_string(t) + "-" + std::to_string(i))}, kNow);
        ASSERT_TRUE(added) << added.error();
      }
    });
  }
  // The threads use dir and must have finished before the file is counted and dir is destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(load(dir.path()).size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace loam_core::history
