/*
 * Checks how the settings file is loaded, saved and updated, and how a file that cannot be used is
 * kept before a write replaces it. Tables of cases drive much of it, and stored_files() gives
 * settings.json, state.json and history.json one common shape so that the same keeping rules run
 * against all three. Conditions that would upset the test process itself, such as a lack of
 * descriptors, a cap on file size or an ordinary user's rights, are set up in a child process. The
 * child answers with a string, and the parent checks that string and then the files left in the
 * folder.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/history.hpp"
#include "core/testing/child_process.hpp"
#include "core/testing/scoped_env.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/util/json_file.hpp"
#include "core/util/kept_copies.hpp"

namespace loam_core::settings {
namespace {

using loam_core::testing::read_file;
using loam_core::testing::TempDir;
using loam_core::testing::write_file;

// Expected values start from the defaults, so a case states just the fields that differ. A changed
// default moves these expectations along with it; SavedBytesAreExact is where the default values
// themselves are pinned.
Settings with(const std::function<void(Settings&)>& change) {
  Settings s;
  change(s);
  return s;
}

// Loading is all or nothing: one bad field gives the defaults for the whole file. Many refused
// cases therefore also carry "notify": false, so a loader that kept the good fields would return
// notify false and differ from the expected defaults.
TEST(Settings, LoadTable) {
  struct Case {
    const char* name;
    // None and "" are different cases: none leaves the folder without the file, while "" creates a
    // file of zero bytes.
    std::optional<std::string> text;  // none: no file at all
    Settings expected;
  };
  const Settings defaults;
  // A value that fits its type but exceeds the limit is adjusted, and one that does not fit the
  // type refuses the file. So 4294967295 fits u32 and is capped to 168, while 4294967296 does not
  // fit and gives the defaults. In the same way hour 25 becomes 25 mod 24 = 1, while hour 256 is
  // past u8 and gives the defaults.
  const Case cases[] = {
      {"no file", std::nullopt, defaults},
      {"empty file", "", defaults},
      {"empty object", "{}", defaults},
      {"empty array", "[]", defaults},
      {"only white space", " \n\t\r", defaults},
      {"null", "null", defaults},
      {"a number", "5", defaults},
      {"hours capped", R"({"checkEveryHours": 500})", with([](auto& s) { s.check_every_hours = 168; })},
      {"largest u32 capped", R"({"checkEveryHours": 4294967295})",
       with([](auto& s) { s.check_every_hours = 168; })},
      {"zero hours", R"({"checkEveryHours": 0})", with([](auto& s) { s.check_every_hours = 0; })},
      {"negative", R"({"notify": false, "checkEveryHours": -1})", defaults},
      {"fraction", R"({"notify": false, "checkEveryHours": 6.5})", defaults},
      {"exponent", R"({"notify": false, "checkEveryHours": 1e1})", defaults},
      {"past u32", R"({"notify": false, "checkEveryHours": 4294967296})", defaults},
      {"boolean as text", R"({"menuBar": false, "notify": "no"})", defaults},
      {"list as null", R"({"notify": false, "ignored": null})", defaults},
      {"list of numbers", R"({"notify": false, "beta": [1]})", defaults},
      {"field twice", R"({"notify": false, "notify": false})", defaults},
      {"unknown key skipped", R"({"colour": {"deep": [1, 2.5, null, "x"]}, "notify": false})",
       with([](auto& s) { s.notify = false; })},
      {"unknown key twice", R"({"x": 1, "x": 2, "askMajor": false})",
       with([](auto& s) { s.ask_major = false; })},
      {"unknown key with bad JSON", R"({"x": [1,], "notify": false})", defaults},
      {"dock kept without menu bar", R"({"menuBar": false, "showInDock": false})",
       with([](auto& s) { s.menu_bar = false; })},
      {"lists sorted by bytes", R"({"ignored": ["b", "a", "b", "B"], "beta": ["z", "z"]})",
       with([](auto& s) {
         // Byte order puts "B" (0x42) before "a" (0x61), and the repeated "b" is held once.
         s.ignored = {"B", "a", "b"};
         s.beta = {"z"};
       })},
      {"hours modulo 24", R"({"quietHours": {"from": 25, "to": 7}})",
       with([](auto& s) { s.quiet_hours = QuietHours{1, 7}; })},
      {"hours as array", R"({"quietHours": [22, 7]})",
       with([](auto& s) { s.quiet_hours = QuietHours{22, 7}; })},
      {"hours with unknown key", R"({"quietHours": {"to": 2, "x": 9, "from": 1}})",
       with([](auto& s) { s.quiet_hours = QuietHours{1, 2}; })},
      {"hours null", R"({"quietHours": null, "notify": false})", with([](auto& s) { s.notify = false; })},
      {"hours without to", R"({"notify": false, "quietHours": {"from": 3}})", defaults},
      {"hour past u8", R"({"notify": false, "quietHours": {"from": 256, "to": 1}})", defaults},
      {"hour negative", R"({"notify": false, "quietHours": [-1, 1]})", defaults},
      {"hours array short", R"({"notify": false, "quietHours": [22]})", defaults},
      {"hours array long", R"({"notify": false, "quietHours": [1, 2, 3]})", defaults},
      {"hour given twice", R"({"notify": false, "quietHours": {"from": 1, "to": 2, "from": 3}})", defaults},
      {"hours as text", R"({"notify": false, "quietHours": "22-7"})", defaults},
      {"maps: later repeat wins", R"({"snoozed": {"a": 5, "a": 7}, "pinned": {"p": 18446744073709551615}})",
       with([](auto& s) {
         // Inside a map a repeated key is plain data and the later value wins, here 7 over 5. A
         // repeated settings field is refused instead, even when both values agree, as the case
         // "field twice" shows.
         s.snoozed = {{"a", 7}};
         // This is the largest u64, which a detour through a double would round. One more, in the
         // case "pin past u64", refuses the file.
         s.pinned = {{"p", UINT64_MAX}};
       })},
      {"snooze negative", R"({"notify": false, "snoozed": {"a": -1}})", defaults},
      {"pin past u64", R"({"notify": false, "pinned": {"a": 18446744073709551616}})", defaults},
      {"skip as number", R"({"notify": false, "skipped": {"a": 2}})", defaults},
      {"trailing text", R"({"notify": false} x)", defaults},
      {"second value", R"({"notify": false}{})", defaults},
      {"trailing white space", "{\"notify\": false} \n\t\r ", with([](auto& s) { s.notify = false; })},
      {"array form", "[12, false]", with([](auto& s) {
         // The array form is read by position, in the order the fields are saved: 12 is
         // checkEveryHours and false is notify, and the fields after the end keep their defaults.
         // The next case has 17 elements for 16 fields and is refused.
         s.check_every_hours = 12;
         s.notify = false;
       })},
      {"array form too long", "[6,true,true,true,true,[],[],{},{},{},true,true,true,null,30,10,1]",
       defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"notify\": false}", defaults},
      {"invalid UTF-8 in a text", "{\"notify\": false, \"ignored\": [\"\xFF\"]}", defaults},
      {"invalid UTF-8 in a skipped value", "{\"notify\": false, \"x\": \"\xC3\"}", defaults},
      {"lone surrogate escape", R"({"notify": false, "ignored": ["\ud800"]})", defaults},
      {"comment", "{\"notify\": false /* no */}", defaults},
      {"nesting past the limit", "{\"notify\": false, \"x\": " + std::string(10000, '[') + "}",
       defaults},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Without text the load meets a folder that exists but has no settings.json in it.
    if (c.text) write_file(dir / "settings.json", *c.text);
    EXPECT_EQ(load_settings(dir.path()), c.expected) << c.name;
  }
}

// Pins the exact text on disk: field order, two-space indent, empty lists and maps on one line,
// null for no quiet hours, and no line break at the end. The first half also pins every default
// value, so changing a default must change this text.
TEST(Settings, SavedBytesAreExact) {
  TempDir dir;
  ASSERT_TRUE(save_settings(dir.path(), Settings{}));
  EXPECT_EQ(read_file(dir / "settings.json"),
            "{\n"
            "  \"checkEveryHours\": 6,\n"
            "  \"notify\": true,\n"
            "  \"autoUpdate\": true,\n"
            "  \"menuBar\": true,\n"
            "  \"showInDock\": true,\n"
            "  \"ignored\": [],\n"
            "  \"beta\": [],\n"
            "  \"skipped\": {},\n"
            "  \"snoozed\": {},\n"
            "  \"pinned\": {},\n"
            "  \"autoSkipOpen\": true,\n"
            "  \"autoNoPassword\": true,\n"
            "  \"askMajor\": true,\n"
            "  \"quietHours\": null,\n"
            "  \"backupDays\": 30,\n"
            "  \"backupMaxGb\": 10\n"
            "}");

  Settings s;
  // Zero has to be written and read back as a real value; here and for backup_max_gb it must not
  // turn into the default of 6 or 10.
  s.check_every_hours = 0;
  s.menu_bar = false;
  // Given in byte order and without repeats, because loading sorts the list and the reloaded
  // settings are compared with these.
  s.ignored = {"first-id", "second-id"};
  s.skipped = {{"b", "2.0"}, {"a", "q\"\\/\t\n\x01\x7f\xC3\xA9"}};
  s.snoozed = {{"s", 1700000000}};
  s.pinned = {{"p", 3}};
  s.quiet_hours = QuietHours{22, 7};
  s.backup_max_gb = 0;
  ASSERT_TRUE(save_settings(dir.path(), s));
  EXPECT_EQ(read_file(dir / "settings.json"),
            "{\n"
            "  \"checkEveryHours\": 0,\n"
            "  \"notify\": true,\n"
            "  \"autoUpdate\": true,\n"
            "  \"menuBar\": false,\n"
            "  \"showInDock\": true,\n"
            "  \"ignored\": [\n"
            "    \"first-id\",\n"
            "    \"second-id\"\n"
            "  ],\n"
            "  \"beta\": [],\n"
            "  \"skipped\": {\n"
            "    \"a\": \"q\\\"\\\\/\\t\\n\\u0001\x7f\xC3\xA9\",\n"
            "    \"b\": \"2.0\"\n"
            "  },\n"
            "  \"snoozed\": {\n"
            "    \"s\": 1700000000\n"
            "  },\n"
            "  \"pinned\": {\n"
            "    \"p\": 3\n"
            "  },\n"
            "  \"autoSkipOpen\": true,\n"
            "  \"autoNoPassword\": true,\n"
            "  \"askMajor\": true,\n"
            "  \"quietHours\": {\n"
            "    \"from\": 22,\n"
            "    \"to\": 7\n"
            "  },\n"
            "  \"backupDays\": 30,\n"
            "  \"backupMaxGb\": 0\n"
            "}");
  // The reload can match exactly because each value set above is already within its limits, so
  // loading has nothing to adjust.
  EXPECT_EQ(load_settings(dir.path()), s);
  EXPECT_EQ(to_json(s),
            R"({"checkEveryHours":0,"notify":true,"autoUpdate":true,"menuBar":false,)"
            R"("showInDock":true,"ignored":["first-id","second-id"],"beta":[],)"
            R"("skipped":{"a":"q\"\\/\t\n\u0001)"
            "\x7f\xC3\xA9"
            R"(","b":"2.0"},"snoozed":{"s":1700000000},"pinned":{"p":3},"autoSkipOpen":true,)"
            R"("autoNoPassword":true,"askMajor":true,"quietHours":{"from":22,"to":7},)"
            R"("backupDays":30,"backupMaxGb":0})");
}

TEST(Settings, SaveCreatesFoldersAndLeavesNoTemporaryFile) {
  TempDir dir;
  // None of these nested folders is made by the test, so the save has to create them all.
  const auto folder = dir / "Library/Application Support/co.larchmere.loam";
  ASSERT_TRUE(save_settings(folder, Settings{}));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  // The listing includes hidden names too, so a temporary file left behind under whatever name
  // would show up here.
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
  EXPECT_EQ(load_settings(folder), Settings{});
}

TEST(Settings, FailedSaveChangesNothing) {
  TempDir dir;
  // A folder with something in it stands where the file should go, so a finished file cannot be
  // renamed over it. The save has to report the system's error and leave the folder's content
  // alone.
  std::filesystem::create_directories(dir / "settings.json/kept");
  EXPECT_EQ(save_settings(dir.path(), Settings{}), fail(util::os_error_text(EISDIR)));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "settings.json/kept"));
  // An empty folder path gets its own message; joined with the file name it would otherwise point
  // into the current directory.
  EXPECT_EQ(save_settings("", Settings{}), fail("no folder"));
}

// One of the user's three files: the next write over it, what that write leaves in it, whether
// its reader refuses what the folder holds, and contents the reader refuses and takes.
struct StoredFile {
  std::string name;
  // The folder is passed in at each call, so one description can serve many temporary folders and
  // several writes in a row.
  std::function<Result<void>(const std::filesystem::path& folder)> write;
  // These are the whole contents after the write. They are expected even over the readable history
  // file: its one entry has at 5, and an append called with 1,700,000,000 must leave just the
  // added entry.
  std::string written;
  // For settings and state a refusal can be seen only as a result equal to the defaults, and for
  // history as an empty list. Calling this performs a real load, and some tests use it for that
  // effect.
  std::function<bool(const std::filesystem::path& folder)> refused;
  // At least two different damages are needed, since one test takes the first two by index and
  // compares them in order; others use the first alone.
  std::vector<std::pair<std::string, std::string>> damaged;  // how, bytes
  // Must hold something other than the defaults, or refused() would answer true for a file that
  // reads well.
  std::string readable;
};

// The writers capture by copy because settings, state and added are gone when this function
// returns, while the tests call the writers later.
std::vector<StoredFile> stored_files() {
  const Settings settings = with([](Settings& s) { s.ignored = {"com.new"}; });
  State state;
  state.install_counted = true;
  history::Entry added;
  added.at = 1'700'000'000;
  added.name = "New";
  // Left open after the comma on purpose: the uses below add an outcome and the closing brackets,
  // and the "not JSON" case uses it unfinished.
  const std::string entry = R"({"at":5,"id":"i","bundleId":"b","name":"n","from":"1","how":"manual",)";
  // The damages place good content beside the fault, so a reader that saved what it could would be
  // noticed. In the last history case a sound entry comes before one with an unknown outcome, and
  // the file is still refused as a whole.
  return {
      {"settings.json", [=](const auto& folder) { return save_settings(folder, settings); },
       to_json(settings, json::Layout::pretty),
       [](const auto& folder) { return load_settings(folder) == Settings{}; },
       {{"not JSON", R"({"notify": false, "ignored": ["com.kept"])"},
        {"a field of the wrong type", R"({"ignored": ["com.kept"], "notify": "no"})"},
        {"not UTF-8", "{\"ignored\": [\"com.k\xE9" "pt\"]}"}},
       R"({"ignored": ["com.kept"]})"},
      {"state.json", [=](const auto& folder) { return save_state(folder, state); },
       to_json(state, json::Layout::pretty), [](const auto& folder) { return load_state(folder) == State{}; },
       {{"not JSON", R"({"lastCheck": 17)"},
        {"a field of the wrong type", R"({"lastCheck": "yesterday"})"},
        {"not UTF-8", "{\"lastVersion\": \"1.\xFF\"}"}},
       R"({"lastCheck": 17})"},
      {"history.json", [=](const auto& folder) { return history::append(folder, {added}, added.at); },
       history::to_json({added}), [](const auto& folder) { return history::load(folder).empty(); },
       {{"not JSON", "[" + entry},
        {"a field of the wrong type", R"([{"at":"5","id":"i","bundleId":"b","name":"n","from":"1","how":"manual","outcome":"updated"}])"},
        {"not UTF-8", "[" + entry + "\"outcome\":\"updated\",\"message\":\"\xC3\"}]"},
        {"an entry with an unknown outcome",
         "[" + entry + R"("outcome":"updated"},)" + entry + R"("outcome":"vanished"}])"}},
       "[" + entry + R"("outcome":"updated"}])"},
  };
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before tests compare
  // them with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// The kept copies of a file, oldest first.
std::vector<std::string> kept_contents(const std::filesystem::path& target) {
  std::vector<std::string> kept;
  for (const auto& path : util::kept_copies(target)) kept.push_back(read_file(path));
  return kept;
}

TEST(Settings, DamagedFilesAreKeptBeforeTheyAreWrittenOver) {
  for (const auto& file : stored_files()) {
    const auto kept = file.name + ".damaged";
    for (const auto& [how, bytes] : file.damaged) {
      SCOPED_TRACE(file.name + ", " + how);
      TempDir dir;
      // Takes the first kept name, so the new copy has to move on to ".damaged.2" instead of
      // replacing what an earlier incident left.
      write_file(dir / kept, "an older kept copy");
      write_file(dir / file.name, bytes);
      // Shows first that the reader does refuse these bytes; otherwise the checks on keeping would
      // test nothing.
      ASSERT_TRUE(file.refused(dir.path()));
      ASSERT_TRUE(file.write(dir.path()));
      EXPECT_EQ(kept_contents(dir / file.name), (std::vector<std::string>{"an older kept copy", bytes}));
      EXPECT_EQ(read_file(dir / file.name), file.written);
      // The exact list also proves that neither the copy nor the write left a temporary file.
      EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{file.name, kept, kept + ".2"}));
      // Kept once: the file reads now, so the next write keeps nothing more.
      ASSERT_TRUE(file.write(dir.path()));
      EXPECT_EQ(kept_contents(dir / file.name), (std::vector<std::string>{"an older kept copy", bytes}));
    }
    SCOPED_TRACE(file.name);
    {
      // Two damages in a row keep both; a file emptied by a third has nothing to keep and takes
      // no kept copy's place.
      TempDir dir;
      const auto& first = file.damaged[0].second;
      const auto& second = file.damaged[1].second;
      write_file(dir / file.name, first);
      ASSERT_TRUE(file.write(dir.path()));
      write_file(dir / file.name, second);
      ASSERT_TRUE(file.write(dir.path()));
      write_file(dir / file.name, "");
      ASSERT_TRUE(file.refused(dir.path()));
      ASSERT_TRUE(file.write(dir.path()));
      // Two copies after three writes: the emptied file added none, and the order is that in which
      // the damages happened.
      EXPECT_EQ(kept_contents(dir / file.name), (std::vector<std::string>{first, second}));
      EXPECT_EQ(read_file(dir / file.name), file.written);
    }
    {
      // A file that reads is written over without a copy.
      TempDir dir;
      write_file(dir / file.name, file.readable);
      // Guards the case itself: if this content were refused, a missing copy would mean something
      // else.
      ASSERT_FALSE(file.refused(dir.path()));
      ASSERT_TRUE(file.write(dir.path()));
      EXPECT_TRUE(util::kept_copies(dir / file.name).empty());
    }
    {
      // A copy that cannot be written: the file stays and the write fails with the system's error.
      TempDir dir;
      const auto& bytes = file.damaged.front().second;
      write_file(dir / file.name, bytes);
      // The copy is first written under the kept name with ".tmp" added. A filled folder under
      // that name makes this fail with EISDIR, so the name here has to match the one the keeping
      // code uses.
      std::filesystem::create_directories(dir / (kept + ".tmp") / "in the way");
      EXPECT_EQ(file.write(dir.path()), fail(util::os_error_text(EISDIR)));
      // The write must stop before touching the file, because at this point it is the sole holder
      // of the user's bytes.
      EXPECT_EQ(read_file(dir / file.name), bytes);
      EXPECT_TRUE(util::kept_copies(dir / file.name).empty());
    }
    {
      // A link to itself, which even the super-user cannot open, is set aside as it is.
      TempDir dir;
      // The target is the link's own name in the same folder, so following it never ends and
      // opening fails with ELOOP whatever the rights.
      std::filesystem::create_symlink(file.name, dir / file.name);
      ASSERT_TRUE(file.write(dir.path()));
      EXPECT_EQ(read_file(dir / file.name), file.written);
      // is_symlink looks at the link and does not follow it, which shows that the link itself was
      // renamed and not its content copied.
      EXPECT_TRUE(std::filesystem::is_symlink(dir / kept));
    }
  }
}

// A file Loam cannot read (its permissions changed, or left by Loam started with other rights)
// is renamed aside whole and the write goes on. The super-user reads every file, so where the
// tests run as the super-user, the write is made by a child process with an ordinary user's rights.
TEST(Settings, UnreadableFilesAreSetAsideAndTheWriteGoesOn) {
  namespace fs = std::filesystem;
  // The cases cross who owns the file with whether a rename can refuse a target that exists.
  // Without that ability the older kept copy must still not be overwritten.
  const struct {
    std::string what;
    bool owned_by_writer;  // else by the super-user
    fs::perms mode;
    bool no_rename_without_replacing;  // a volume that cannot rename that way
  } cases[] = {
      {"no read permission", true, fs::perms::none, false},
      {"the super-user's, readable only by it", false, fs::perms::owner_read | fs::perms::owner_write, false},
      {"no read permission, on a volume that cannot rename without replacing", true, fs::perms::none, true},
      {"the super-user's, on a volume that cannot rename without replacing", false,
       fs::perms::owner_read | fs::perms::owner_write, true},
  };
  for (const auto& c : cases) {
    if (!c.owned_by_writer && ::geteuid() != 0) {
      GTEST_SKIP() << c.what << ": only the super-user can make a file another user owns";
    }
    for (const auto& file : stored_files()) {
      SCOPED_TRACE(file.name + ", " + c.what);
      TempDir dir;
      // The child runs as another user and must pass through this folder to reach "support". The
      // execute bits allow passage without letting others list it.
      fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      const auto folder = dir / "support";
      fs::create_directories(folder);
      // Renaming a file needs write permission on its folder, not on the file. Owning the folder
      // is what lets the child set aside even a file that belongs to the super-user.
      ASSERT_EQ(::chown(folder.c_str(), testing::ordinary_uid(), testing::ordinary_gid()), 0);
      const std::string old = file.damaged.front().second + " and the earlier copy of " + file.name;
      write_file(folder / (file.name + ".damaged"), "an older kept copy");
      write_file(folder / file.name, old);
      if (c.owned_by_writer) {
        // Without this step the file stays with the user who runs the test, which is the
        // super-user in the cases that get here.
        ASSERT_EQ(::chown((folder / file.name).c_str(), testing::ordinary_uid(), testing::ordinary_gid()), 0);
      }
      // Set last, after the content is written: with no permissions at all, a test run by an
      // ordinary user could no longer open the file to write it.
      fs::permissions(folder / file.name, c.mode);
      const testing::ChildOptions writer{.ordinary_user = true,
                                         .file_size_limit = std::nullopt,
                                         .out_of_descriptors = false,
                                         .no_rename_without_replacing = c.no_rename_without_replacing};
      auto written = testing::run_in_child(writer, [&] {
        // Proves that the child really cannot read the file. If it could, the write would take the
        // ordinary path of copying a damaged file and the test would pass for the wrong reason.
        if (util::read_whole_file(folder / file.name)) return std::string("the file could be read");
        auto done = file.write(folder);
        return done ? std::string("written") : done.error();
      });
      // This is an error of run_in_child and skips the test. A failed write comes back as the
      // string instead and fails the next check.
      if (!written) GTEST_SKIP() << c.what << ": " << written.error();
      EXPECT_EQ(*written, "written");
      EXPECT_EQ(kept_contents(folder / file.name), (std::vector<std::string>{"an older kept copy", old}));
      EXPECT_EQ(read_file(folder / file.name), file.written);
    }
  }
}

// With no descriptor left, a file is not read, yet it is no file that cannot be read: the write
// fails with the system's error and the file, readable or damaged, stays in its place, unkept.
TEST(Settings, ADescriptorShortageFailsTheWriteAndMovesNothing) {
  for (const auto& file : stored_files()) {
    // Both contents are tried because a failed open says nothing about what is in the file:
    // neither a sound nor a damaged one may be moved on the strength of it.
    for (const auto& content : {file.readable, file.damaged.front().second}) {
      SCOPED_TRACE(file.name + ": " + content);
      TempDir dir;
      write_file(dir / file.name, content);
      auto written = testing::run_in_child(
          {.ordinary_user = false,
           .file_size_limit = std::nullopt,
           .out_of_descriptors = true,
           .no_rename_without_replacing = false},
          [&] {
        auto done = file.write(dir.path());
        return done ? std::string("written") : done.error();
      });
      ASSERT_TRUE(written) << written.error();
      // The shortage has to surface as it is. Taken for a file that cannot be read, it would lead
      // to the file being renamed aside.
      EXPECT_EQ(*written, util::os_error_text(EMFILE));
      // Just the file itself: no kept copy and no temporary file.
      EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{file.name}));
      EXPECT_EQ(read_file(dir / file.name), content);
    }
  }
}

// A file that was there but could not be loaded at start (no descriptor left) gave the defaults;
// by the next save it reads again. It is kept before the save writes over it, unless a load in
// between read it.
TEST(Settings, AFileThatFailedToLoadIsKeptBeforeTheNextSave) {
  for (const bool loaded_later : {false, true}) {
    for (const auto& file : stored_files()) {
      SCOPED_TRACE(file.name + (loaded_later ? ", loaded later" : ""));
      TempDir dir;
      write_file(dir / file.name, file.readable);
      // The failed load and the saves run in one child, since it is the process that failed to
      // load the file which must keep it at its next save.
      auto saved = testing::run_in_child(
          {.ordinary_user = false,
           .file_size_limit = std::nullopt,
           .out_of_descriptors = true,
           .no_rename_without_replacing = false},
          [&] {
            // This call is the failed load itself; it gives the defaults although the file is
            // sound.
            if (!file.refused(dir.path())) return std::string("loaded with no descriptor left");
            // From here on files can be opened again, so the save finds a file that reads and has
            // to go by the earlier failure.
            testing::give_back_descriptors(16);
            // A load that succeeds means the process has now seen the content, so the save after
            // it needs no copy.
            if (loaded_later && file.refused(dir.path())) return std::string("not loaded later");
            if (auto done = file.write(dir.path()); !done) return done.error();
            // Taken before the second write, because for history that write appends the same entry
            // again and may change the file.
            const auto written = read_file(dir / file.name);
            // Kept once: the save after it keeps nothing more.
            if (auto done = file.write(dir.path()); !done) return done.error();
            return written;
          });
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(*saved, file.written);
      // The copy holds the user's sound content, which the save would otherwise have replaced with
      // data built on defaults.
      EXPECT_EQ(kept_contents(dir / file.name),
                loaded_later ? std::vector<std::string>{} : std::vector<std::string>{file.readable});
    }
  }
}

// A load short of descriptors is tried again after a pause: once the shortage has passed, the
// user's settings are read; while it lasts, the load gives the defaults and says the file could
// not be read, and the save after it keeps the file before writing over it.
TEST(Settings, ALoadShortOfDescriptorsIsTriedAgain) {
  // Three fields differ from the defaults, so the child can tell the user's settings, the defaults
  // and a mixture apart.
  const Settings users = with([](Settings& s) {
    s.ignored = {"a", "b"};
    s.backup_days = 90;
    s.auto_update = false;
  });
  for (const bool passes : {true, false}) {
    SCOPED_TRACE(passes ? "the shortage passes" : "the shortage lasts");
    TempDir dir;
    ASSERT_TRUE(save_settings(dir.path(), users));
    auto loaded = testing::run_in_child(
        {.ordinary_user = false,
         .file_size_limit = std::nullopt,
         .out_of_descriptors = true,
         .no_rename_without_replacing = false},
        [&] {
          std::vector<int> pauses;
          // The callback takes the place of the real pause, so the test need not wait, and records
          // the number of the try that failed. When the shortage is to pass, descriptors come back
          // during the first pause and the second try succeeds.
          const auto got = load_settings_file(dir.path(), [&](int failed_try) {
            pauses.push_back(failed_try);
            if (passes) testing::give_back_descriptors(16);
          });
          std::string answer = got.unread ? "unread " : "read ";
          answer += got.settings == users ? "users" : got.settings == Settings{} ? "defaults" : "other";
          for (const int n : pauses) answer += " " + std::to_string(n);
          // The save needs descriptors of its own; in the lasting case it would otherwise fail
          // with the shortage instead of showing what it keeps.
          testing::give_back_descriptors(16);
          // Built on the defaults and not on the user's settings, so in the lasting case the kept
          // copy is where the user's lists survive.
          const auto saved = save_settings(dir.path(), with([](Settings& s) { s.notify = false; }));
          return answer + (saved ? "" : " " + saved.error());
        });
    ASSERT_TRUE(loaded) << loaded.error();
    // One failed try and then success gives "1"; a lasting shortage gives pauses after tries 1, 2
    // and 3 before the load settles for the defaults.
    EXPECT_EQ(*loaded, passes ? "read users 1" : "unread defaults 1 2 3");
    EXPECT_EQ(kept_contents(dir / "settings.json"),
              passes ? std::vector<std::string>{} : std::vector<std::string>{to_json(users, json::Layout::pretty)});
  }
}

// A change is made of the settings the file holds at that moment, under its lock: a file that
// does not read whole gives none and is kept before the change is written over it.
TEST(Settings, UpdateMakesTheChangeOfTheFileAsItIs) {
  const Settings other = with([](Settings& s) { s.ignored = {"other"}; });
  // A missing file and a damaged one look the same to the callback, which gets nullopt for both.
  // The difference is on disk, where just the damaged one leaves a kept copy.
  const struct {
    const char* what;
    std::optional<std::string> content;  // none: no file
    std::optional<Settings> given;
    std::vector<std::string> kept;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt, {}},
      {"another process's settings", to_json(other, json::Layout::pretty), other, {}},
      {"a damaged file", R"({"ignored": ["com.kept"], "notify": "no"})", std::nullopt,
       {R"({"ignored": ["com.kept"], "notify": "no"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.content) write_file(dir / "settings.json", *c.content);
    std::optional<Settings> given;
    auto written = update_settings(dir.path(), [&](std::optional<Settings> on_disk) {
      // Copied out so that what the callback received can be checked after the update has
      // returned.
      given = on_disk;
      // The change is applied to what the file holds, so another process's "other" entry survives;
      // the defaults step in when there is nothing to build on.
      Settings next = on_disk.value_or(Settings{});
      next.notify = false;
      return next;
    });
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(given, c.given);
    EXPECT_FALSE(written->notify);
    // The returned settings are those now in the file, so a caller can go on with them without
    // loading again.
    EXPECT_EQ(load_settings(dir.path()), *written);
    EXPECT_EQ(kept_contents(dir / "settings.json"), c.kept);
  }
}

// A pipe in a file's place is never waited for: it loads as the defaults, and the next save sets
// it aside as the kept copy and writes the file.
TEST(Settings, APipeInAFilesPlaceIsSetAsideUnread) {
  for (const auto& file : stored_files()) {
    SCOPED_TRACE(file.name);
    TempDir dir;
    // An ordinary open for reading blocks on a pipe until some process opens it for writing, and
    // here none ever does.
    ASSERT_EQ(::mkfifo((dir / file.name).c_str(), 0600), 0);
    // In a child, an alarm that fires ends that child and not the whole test program.
    auto saved = testing::run_in_child(
        {.ordinary_user = false,
         .file_size_limit = std::nullopt,
         .out_of_descriptors = false,
         .no_rename_without_replacing = false},
        [&] {
          ::alarm(120);  // a read that waits for a writer ends the child
          if (!file.refused(dir.path())) return std::string("loaded");
          auto done = file.write(dir.path());
          ::alarm(0);
          return done ? std::string("written") : done.error();
        });
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, "written");
    EXPECT_EQ(read_file(dir / file.name), file.written);
    // The pipe itself was moved: it has no stored bytes to copy, so a rename is the way to keep
    // it.
    EXPECT_TRUE(std::filesystem::is_fifo(dir / (file.name + ".damaged")));
  }
}

// A file far bigger than any of ours (a sparse one costs no room) is never read whole: it loads as
// the defaults, and the next save renames it aside rather than copying it, even where a copy of it
// could not be written.
TEST(Settings, AHugeFileIsSetAsideUnread) {
  // One byte more than 64 MiB, that is 67,108,865 bytes.
  constexpr std::uintmax_t kHuge = (64u << 20) + 1;
  for (const auto& file : stored_files()) {
    SCOPED_TRACE(file.name);
    TempDir dir;
    write_file(dir / file.name, file.readable);
    // Growing the file leaves the readable JSON at the front and adds zero bytes after it, which
    // take no room where sparse files are supported.
    std::filesystem::resize_file(dir / file.name, kHuge);
    // The child may write files of at most 1 MiB (1u << 20 = 1,048,576 bytes). Copying the huge
    // file would fail on that, while renaming it writes no data.
    auto saved = testing::run_in_child(
        {.ordinary_user = false,
         .file_size_limit = 1u << 20,
         .out_of_descriptors = false,
         .no_rename_without_replacing = false},
        [&] {
          if (!file.refused(dir.path())) return std::string("loaded");
          auto done = file.write(dir.path());
          return done ? std::string("written") : done.error();
        });
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(*saved, "written");
    // Compared as a truth value, so a failure does not print a file that may be over 64 MiB.
    EXPECT_TRUE(read_file(dir / file.name) == file.written);
    EXPECT_EQ(std::filesystem::file_size(dir / (file.name + ".damaged")), kHuge);
  }
}

TEST(Settings, SupportDirNeedsAnAbsoluteHome) {
  // A relative home would make the folder depend on the current directory, so it counts as no home
  // at all, like an unset or empty one.
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    testing::ScopedEnv set("HOME", home);
    EXPECT_EQ(support_dir(), std::nullopt) << (home ? home : "unset");
  }
  testing::ScopedEnv set("HOME", "/Users/ada");
  EXPECT_EQ(support_dir(),
            std::filesystem::path("/Users/ada/Library/Application Support/co.larchmere.loam"));
}

// The interface's settings are read by the same rules, but errors are reported.
TEST(Settings, ReadFromParsedValueReportsErrors) {
  // Goes through nlohmann's own parser, as a value that arrives already parsed.
  auto read = [](const char* text) {
    auto value = json::from_nlohmann(nlohmann::json::parse(text));
    EXPECT_TRUE(value);
    return read_settings(*value);
  };
  EXPECT_EQ(read(R"({"checkEveryHours": 500, "quietHours": [25, 7]})"),
            with([](auto& s) {
              // The limits are not applied here: 500 and 25 stay as given, where loading the same
              // text from the file gives 168 and 1.
              s.check_every_hours = 500;
              s.quiet_hours = QuietHours{25, 7};
            }));
  EXPECT_EQ(read(R"({"notify": "yes"})").error(),
            "invalid type: string \"yes\", expected a boolean");
  // A whole number outside the range is an invalid value, while a fraction, as in the next check,
  // is an invalid type. The message names what was found and what was expected.
  EXPECT_EQ(read(R"({"checkEveryHours": -1})").error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read(R"({"checkEveryHours": 6.5})").error(),
            "invalid type: floating point `6.5`, expected u32");
  EXPECT_EQ(read(R"({"quietHours": [22]})").error(),
            "invalid length 1, expected struct QuietHours with 2 elements");
  EXPECT_EQ(read(R"({"quietHours": {"from": 1}})").error(), "missing field `to`");
  EXPECT_EQ(read(R"({"quietHours": {"from": 256, "to": 1}})").error(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read(R"("x")").error(), "invalid type: string \"x\", expected struct Settings");

  // Integers built in code rather than parsed are read the same way.
  nlohmann::ordered_json built = {{"backupDays", 7}, {"menuBar", false}};
  // nlohmann holds an integer built from an int as signed, while parsing a non-negative one gives
  // unsigned. Both have to be accepted for the unsigned fields.
  auto value = json::from_nlohmann(built);
  ASSERT_TRUE(value);
  EXPECT_EQ(read_settings(*value), with([](auto& s) {
              s.backup_days = 7;
              s.menu_bar = false;
            }));

  // Reading the file reports duplicates that a parsed value can no longer show.
  auto parsed = json::parse(R"({"notify": true, "notify": false})");
  ASSERT_TRUE(parsed);
  // json::parse keeps both entries, so read_settings can see the repeat; nlohmann's object would
  // already have reduced them to one.
  EXPECT_EQ(read_settings(*parsed).error(), "duplicate field `notify`");
}

TEST(Settings, NormalisedKeepsOtherFields) {
  Settings s;
  s.menu_bar = true;
  s.show_in_dock = false;
  s.check_every_hours = 168;
  // 255 mod 24 = 255 - 240 = 15, and 24 mod 24 = 0, so the end hour wraps round to midnight.
  s.quiet_hours = QuietHours{255, 24};
  auto n = s.normalised();
  // Hiding the Dock icon is allowed while the menu bar item is on. With both off, normalising
  // turns the Dock back on, as the load table shows.
  EXPECT_FALSE(n.show_in_dock);
  EXPECT_EQ(n.check_every_hours, 168u);
  EXPECT_EQ(n.quiet_hours, (QuietHours{15, 0}));
}

}  // namespace
}  // namespace loam_core::settings
