#include "core/backups.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/app.hpp"
#include "core/testing/backup_copies.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/child_process.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/system_call_cut.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/tree_changes.hpp"
#include "core/update/run.hpp"
#include "core/util/tools.hpp"

namespace loam_core::backups {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using update::Backup;
using update::list_backups;

// Makes backups/<id>/<version>/<name>.app, its version folder holding `bytes` bytes (at least the
// bundle's own) and modified at `mtime`, with no record.
fs::path make_backup(const fs::path& root, const std::string& id, const std::string& version,
                     std::int64_t mtime, std::size_t bytes = 0, const std::string& name = "App") {
  const auto version_dir = root / id / version;
  const auto bundle = testing::make_backup_copy(version_dir, id, bytes, name);
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, version_dir.c_str(), times, 0);
  return bundle;
}

TEST(ListBackups, NewestFirstByModificationTime) {
  TempDir dir;
  make_backup(dir.path(), "com.a", "1.0", 100);
  make_backup(dir.path(), "com.a", "3.0", 300);
  make_backup(dir.path(), "com.a", "2.0", 200);
  write_file(dir / "com.a" / "empty" / "notes.txt", "no bundle here");
  write_file(dir / "stray-file", "ignored");
  fs::create_directories(dir / "com.a" / "Upper" / "App.APP");  // extension is case-sensitive

  const auto backups = list_backups(dir.path());
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(backups[0].version, "3.0");
  EXPECT_TRUE(backups[0].newest);
  EXPECT_EQ(backups[0].made, 300u);
  EXPECT_EQ(backups[1].version, "2.0");
  EXPECT_FALSE(backups[1].newest);
  EXPECT_EQ(backups[2].version, "1.0");
  EXPECT_EQ(backups[0].path, dir / "com.a" / "3.0" / "App.app");

  EXPECT_EQ(update::to_json(backups[0]).dump(),
            R"({"bundleId":"com.a","version":"3.0","path":")" + (dir / "com.a/3.0/App.app").string() +
                R"(","newest":true,"made":300})");
  EXPECT_TRUE(list_backups(dir / "missing").empty());
}

TEST(ListBackups, EntriesThatCannotBeReadAreSkipped) {
  // Entries that cannot be read, even by the super-user, sit among good backups: listing and
  // sizing pass over them, whatever order the folder lists them in.
  TempDir dir;
  for (const char* id : {"com.a", "com.m", "com.z"}) make_backup(dir.path(), id, "1.0", 100, 700);
  for (const char* id : {"com.a", "com.m", "com.z"}) {
    fs::create_symlink(dir / id / "loop", dir / id / "loop");               // a version that loops
    fs::create_symlink(dir / "nowhere", dir / id / "dangling");            // a version that is gone
    fs::create_symlink(dir / id / "1.0" / "x", dir / id / "1.0" / "x");    // inside a bundle's folder
    ::mkfifo((dir / id / "pipe").c_str(), 0600);                            // a version that is no folder
  }
  fs::create_symlink(dir / "com.loop", dir / "com.loop");
  ::mkfifo((dir / "com.pipe").c_str(), 0600);

  const auto backups = list_backups(dir.path());
  ASSERT_EQ(backups.size(), 3u);
  for (const auto& b : backups) EXPECT_TRUE(b.newest) << b.bundle_id;
  const auto sizes = summary(dir.path(), {});
  EXPECT_EQ(sizes.count, 3u);
  const auto link_length = (dir / "com.a" / "1.0" / "x").string().size();
  EXPECT_EQ(sizes.total_bytes, 3 * (700 + link_length));
}

// The version a backup holds is its copy's own, as the inventory reads installed versions; its
// folder keeps the cleaned name. A copy that does not read as its application is no backup.
TEST(ListBackups, TheVersionIsTheCopysOwn) {
  TempDir dir;
  testing::make_bundle(dir / "com.a" / "1.4 _45_" / "App.app", "com.a", "1.4 (45)");
  testing::make_bundle(
      dir / "com.b" / "2.0" / "App.app",
      std::vector<testing::PlistEntry>{{"CFBundleIdentifier", "com.b"}, {"CFBundleVersion", "2.0 (7)"}});
  write_file(dir / "com.c" / "3.0 _1_" / "App.app" / "Contents" / "Info.plist", "no list");
  std::map<std::string, std::pair<std::string, std::string>> found;
  for (const auto& b : list_backups(dir.path())) found[b.bundle_id] = {b.version, b.folder};
  EXPECT_EQ(found, (std::map<std::string, std::pair<std::string, std::string>>{{"com.a", {"1.4 (45)", "1.4 _45_"}},
                                                                               {"com.b", {"2.0 (7)", "2.0"}}}));
  for (const auto& b : list_backups(dir.path())) {
    if (b.bundle_id == "com.a") {
      EXPECT_EQ(update::to_json(b).at("version"), "1.4 (45)");
    }
  }
}

TEST(ListBackups, PreModernTimesGiveZero) {
  TempDir dir;
  make_backup(dir.path(), "com.old", "1", -5);
  const auto backups = list_backups(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].made, 0u);
}

// When a backup was made is what its record says, whatever its version folder's time: an older
// record without the time gives the time it was written; a copy without a record counts as older
// than every copy with one, and only among those does its folder's time count.
TEST(ListBackups, NewestIsTheOneMadeLastAsRecorded) {
  TempDir dir;
  const auto set_time = [](const fs::path& path, std::int64_t at) {
    const timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const auto made = [&](const std::string& id, const std::string& version, std::int64_t folder_time,
                        std::optional<std::int64_t> recorded, std::optional<std::int64_t> record_written) {
    const auto version_dir = dir / id / version;
    testing::make_backup_copy(version_dir, id);
    if (recorded) testing::set_backup_made(version_dir, *recorded);
    if (record_written) {
      write_file(version_dir / ".backup.json", R"({"appFolder":"/Applications"})");
      set_time(version_dir / ".backup.json", *record_written);
    }
    set_time(version_dir, folder_time);
  };
  made("com.a", "1.0", 100, 300, std::nullopt);
  made("com.a", "2.0", 900, 200, std::nullopt);
  made("com.b", "1.0", 100, std::nullopt, 500);
  made("com.b", "2.0", 900, std::nullopt, std::nullopt);
  made("com.b", "3.0", 100, 400, std::nullopt);
  made("com.c", "1.0", 300, std::nullopt, std::nullopt);
  made("com.c", "2.0", 200, std::nullopt, std::nullopt);

  std::map<std::string, std::vector<std::pair<std::string, std::uint64_t>>> listed;
  std::map<std::string, std::string> newest;
  for (const auto& b : list_backups(dir.path())) {
    listed[b.bundle_id].emplace_back(b.version, b.made);
    if (b.newest) newest[b.bundle_id] += b.version;
  }
  using Made = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(listed["com.a"], (Made{{"1.0", 300}, {"2.0", 200}}));
  EXPECT_EQ(listed["com.b"], (Made{{"1.0", 500}, {"3.0", 400}, {"2.0", 900}}));
  EXPECT_EQ(listed["com.c"], (Made{{"1.0", 300}, {"2.0", 200}}));
  EXPECT_EQ(newest, (std::map<std::string, std::string>{{"com.a", "1.0"}, {"com.b", "1.0"}, {"com.c", "1.0"}}));
}

// Only a copy that reads as its application is a backup: its Info.plist there and naming the
// bundle identifier of its folder, and the executable it names there.
TEST(ListBackups, OnlyACopyThatReadsAsItsApplicationIsListed) {
  TempDir dir;
  struct Case {
    const char* what;
    std::function<void(const fs::path& copy)> damage;
    bool listed;
  };
  const Case cases[] = {
      {"whole", [](const fs::path&) {}, true},
      {"no Info.plist", [](const fs::path& copy) { fs::remove(copy / "Contents/Info.plist"); }, false},
      {"no executable", [](const fs::path& copy) { fs::remove(copy / "Contents/MacOS/App"); }, false},
      {"an executable that is a folder",
       [](const fs::path& copy) {
         fs::remove(copy / "Contents/MacOS/App");
         fs::create_directories(copy / "Contents/MacOS/App");
       },
       false},
      {"another application's Info.plist",
       [](const fs::path& copy) { testing::make_bundle(copy, "com.other", "1.0"); }, false},
      {"no resources", [](const fs::path& copy) { fs::remove_all(copy / "Contents/Resources"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto copy = testing::make_full_bundle(dir / c.what / "com.a/1.0/App.app", "com.a", "1.0");
    c.damage(copy);
    EXPECT_EQ(list_backups(dir / c.what).size(), c.listed ? 1u : 0u);
  }
}

Backup made_at(const std::string& id, std::uint64_t made) {
  return Backup{id, "v", "/b/" + id + "/v/A.app", false, made, "v", std::nullopt};
}

TEST(ToPrune, AgeInstallationAndSizeCap) {
  constexpr std::uint64_t day = 86400;
  constexpr std::uint64_t now = 100 * day;
  constexpr std::uint64_t gb = 1'000'000'000;
  const BundleIds a_only{"a"};
  struct Case {
    const char* name;
    std::vector<std::pair<Backup, std::uint64_t>> sized;
    std::uint32_t days;
    std::uint64_t cap;
    std::optional<BundleIds> installed;
    std::vector<std::size_t> chosen;
  };
  const Case cases[] = {
      {"exactly at the age limit stays", {{made_at("a", now - 30 * day), 1}}, 30, 0, a_only, {}},
      {"one second older is chosen", {{made_at("a", now - 30 * day - 1), 1}}, 30, 0, a_only, {0}},
      {"made in the future is age zero", {{made_at("a", now + 50), 1}}, 1, 0, a_only, {}},
      {"uninstalled is chosen whatever its age", {{made_at("b", now), 1}}, 30, 0, a_only, {0}},
      {"days 0 with a set: only uninstalled", {{made_at("a", 0), 1}, {made_at("b", now), 1}}, 0, 0, a_only, {1}},
      {"days 0, no set, no cap: nothing", {{made_at("a", 0), 1}, {made_at("b", 0), 1}}, 0, 0, std::nullopt, {}},
      {"an empty set holds nothing", {{made_at("a", now), 1}}, 0, 0, BundleIds{}, {0}},
      {"the cap removes the oldest until it fits",
       {{made_at("a", 2), 5 * gb}, {made_at("a", 1), 6 * gb}, {made_at("a", 3), 4 * gb}}, 0, 10 * gb, std::nullopt, {1}},
      {"chosen by age do not count toward the cap",
       {{made_at("a", 1), 50 * gb}, {made_at("a", now), 4 * gb}}, 30, 5 * gb, a_only, {0}},
      {"equal times keep list order under the cap",
       {{made_at("a", 7), 3}, {made_at("b", 7), 3}, {made_at("c", 7), 3}}, 0, 4, std::nullopt, {0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_prune(c.sized, c.days, c.cap, c.installed, now), c.chosen) << c.name;
  }
}

TEST(Prune, RemovesChosenAndEmptyApplicationFolders) {
  TempDir dir;
  make_backup(dir.path(), "com.gone", "1.0", 1000);
  make_backup(dir.path(), "com.kept", "1.0", 1000);
  make_backup(dir.path(), "com.kept", "2.0", 2000);
  EXPECT_EQ(prune(dir.path(), 0, 0, BundleIds{"com.kept"}, 5000), 1u);
  EXPECT_FALSE(fs::exists(dir / "com.gone"));
  EXPECT_EQ(list_backups(dir.path()).size(), 2u);

  // Removing one of two versions leaves the application folder.
  remove_with_empty_parents(dir / "com.kept" / "1.0" / "App.app");
  EXPECT_TRUE(fs::exists(dir / "com.kept" / "2.0"));
  EXPECT_FALSE(fs::exists(dir / "com.kept" / "1.0"));
  remove_with_empty_parents(dir / "com.kept" / "2.0" / "App.app");
  EXPECT_FALSE(fs::exists(dir / "com.kept"));
  remove_with_empty_parents("App.app");  // no parent: nothing happens
}

TEST(DeleteAndSummary, ScopesAndTotals) {
  TempDir dir;
  make_backup(dir.path(), "com.a", "1", 10, 1000);
  make_backup(dir.path(), "com.b", "1", 10, 400);

  const auto with_a = summary(dir.path(), {"com.a"});
  EXPECT_EQ(with_a.total_bytes, 1400u);
  EXPECT_EQ(with_a.deleted_apps_bytes, 400u);
  EXPECT_EQ(with_a.count, 2u);
  EXPECT_EQ(to_json(with_a).dump(), R"({"totalBytes":1400,"deletedAppsBytes":400,"count":2,"folder":")" +
                                        dir.path().string() + "\"}");
  const auto none = summary(dir.path(), {});
  EXPECT_EQ(none.total_bytes, none.deleted_apps_bytes);

  EXPECT_EQ(delete_backups(dir.path(), BundleIds{"com.a", "com.b"}), 0u);
  EXPECT_EQ(delete_backups(dir.path(), BundleIds{"com.a"}), 1u);
  EXPECT_FALSE(fs::exists(dir / "com.b"));
  EXPECT_EQ(delete_backups(dir.path(), std::nullopt), 1u);
  EXPECT_TRUE(list_backups(dir.path()).empty());
}

TEST(DirSize, CountsFilesAndLinksNeverFollowsThem) {
  TempDir dir;
  write_file(dir / "tree" / "a", std::string(1000, 'a'));
  write_file(dir / "tree" / "sub" / "b", std::string(24, 'b'));
  write_file(dir / "big" / "c", std::string(100000, 'c'));
  fs::create_directory_symlink(dir / "big", dir / "tree" / "link");
  const auto link_length = (dir / "big").string().size();
  EXPECT_EQ(dir_size(dir / "tree"), 1024 + link_length);
  EXPECT_EQ(dir_size(dir / "tree" / "a"), 1000u);
  EXPECT_EQ(dir_size(dir / "missing"), 0u);
}

app::InstalledApp installed(const fs::path& path, const std::string& id, const std::string& version) {
  app::InstalledApp app;
  app.path = path;
  app.file_name = "Foo";
  app.bundle_id = id;
  app.version = version;
  return app;
}

TEST(BackupApp, CopiesOnceAndFallsBackToDitto) {
  TempDir dir;
  testing::FakeTools tools;
  testing::make_bundle(dir / "Applications" / "Foo.app", "com.foo", "1.2 (45)");
  write_file(dir / "Applications" / "Foo.app" / "Contents" / "marker", "first");
  tools.add_script(util::tool::cp, "[ \"$1\" = -cR ] && exec /usr/bin/cp -R \"$2\" \"$3\"\nexit 1\n");
  const auto app = installed(dir / "Applications" / "Foo.app", "com.foo", "1.2 (45)");

  auto copy = update::backup_app(dir / "Backups", app);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_EQ(*copy, dir / "Backups" / "com.foo" / "1.2 _45_" / "Foo.app");
  EXPECT_EQ(testing::read_file(*copy / "Contents" / "marker"), "first");

  // The same version again keeps the first copy and copies nothing.
  write_file(app.path / "Contents" / "marker", "changed");
  auto again = update::backup_app(dir / "Backups", app);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *copy);
  EXPECT_EQ(testing::read_file(*copy / "Contents" / "marker"), "first");

  // cp fails after leaving a partial copy: ditto copies; the leftovers never show as a backup.
  tools.add_script(util::tool::cp, "mkdir -p \"$3/half\"; exit 1\n");
  tools.add_script(util::tool::ditto, "exec /usr/bin/cp -R \"$1\" \"$2\"\n");
  auto by_ditto = update::backup_app(dir / "Backups", installed(app.path, "com.foo", "2.0"));
  ASSERT_TRUE(by_ditto.has_value()) << by_ditto.error();
  EXPECT_FALSE(fs::exists(*by_ditto / "half"));
  EXPECT_EQ(testing::read_file(*by_ditto / "Contents" / "marker"), "changed");
  EXPECT_EQ(list_backups(dir / "Backups").size(), 2u);
}

// The folder that held the application is recorded with its backup, and follows it when the
// same version is backed up again from elsewhere; copies made before records have none.
TEST(BackupApp, RecordsTheFolderThatHeldTheApplication) {
  TempDir dir;
  testing::FakeTools tools;
  tools.add_script(util::tool::cp, "exec /usr/bin/cp -R \"$2\" \"$3\"\n");
  testing::make_bundle(dir / "Applications" / "Foo.app", "com.foo", "1.0");
  testing::make_bundle(dir / "Drive" / "Foo.app", "com.foo", "1.0");
  make_backup(dir / "Backups", "com.old", "1.0", 100);
  const auto folder_of = [&](const std::string& id) {
    for (const auto& b : list_backups(dir / "Backups")) {
      if (b.bundle_id == id) return b.app_folder;
    }
    return std::optional<fs::path>(dir / "no backup");
  };

  ASSERT_TRUE(update::backup_app(dir / "Backups", installed(dir / "Applications" / "Foo.app", "com.foo", "1.0")));
  EXPECT_EQ(folder_of("com.foo"), dir / "Applications");
  ASSERT_TRUE(update::backup_app(dir / "Backups", installed(dir / "Drive" / "Foo.app", "com.foo", "1.0")));
  EXPECT_EQ(folder_of("com.foo"), dir / "Drive");
  EXPECT_EQ(folder_of("com.old"), std::nullopt);
  EXPECT_EQ(list_backups(dir / "Backups").size(), 2u);
}

// A backup made while the clock was ahead records that time, up to the latest time a record can
// say. Once the clock is right, the backup made for the next update is still the newest: the
// update run's removal of older backups keeps it, not one recorded later, and a roll-back would
// restore the version just left. Whatever order the folders are listed in: the new backup's
// folder is made before or after the others, and its version is named in several ways.
TEST(BackupApp, TheBackupMadeLastIsTheNewestAfterTheClockWasAhead) {
  const std::uint64_t year_ahead = (static_cast<std::uint64_t>(::time(nullptr)) + 365 * 86400) * 1'000'000'000ULL;
  const std::uint64_t latest = std::numeric_limits<std::uint64_t>::max();
  // The times the records of the other versions say.
  for (const std::vector<std::uint64_t>& others :
       {std::vector{year_ahead}, std::vector{latest}, std::vector{latest - 1, latest, year_ahead, latest}}) {
    for (const bool new_folder_first : {false, true}) {
      for (std::size_t naming = 0; naming < 8; ++naming) {
        const std::string version = "2." + std::to_string(naming);
        SCOPED_TRACE("records of other versions: " + nlohmann::json(others).dump() + ", backed up now: " + version +
                     (new_folder_first ? ", its folder made first" : ""));
        TempDir dir;
        testing::FakeTools tools;
        tools.add_script(util::tool::cp, "exec /usr/bin/cp -R \"$2\" \"$3\"\n");
        const auto backups = dir / "Backups";
        if (new_folder_first) fs::create_directories(backups / "com.foo" / version);
        for (std::size_t i = 0; i < others.size(); ++i) {
          const auto version_dir = backups / "com.foo" / ("1." + std::to_string(i));
          testing::make_backup_copy(version_dir, "com.foo", 0, "Foo");
          write_file(version_dir / ".backup.json", nlohmann::json{{"madeNs", others[i]}}.dump());
        }
        testing::make_bundle(dir / "Applications" / "Foo.app", "com.foo", version);

        const auto copy = update::backup_app(backups, installed(dir / "Applications" / "Foo.app", "com.foo", version));
        ASSERT_TRUE(copy.has_value()) << copy.error();
        update::remove_older_backups(backups, dir / "staging");
        const auto left = list_backups(backups);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].path, *copy);
        EXPECT_TRUE(left[0].newest);
      }
    }
  }
}

// A record that is no folder's, or no file read whole at once, counts as none: the copy is taken
// for one made before records were kept.
TEST(ListBackups, ARecordThatCannotBeTakenIsNone) {
  TempDir dir;
  const auto record = make_backup(dir.path(), "com.a", "1.0", 100).parent_path() / ".backup.json";
  const auto folder_json = [](const std::string& folder) { return R"({"appFolder":")" + folder + R"("})"; };
  write_file(record, folder_json("/Applications"));
  ASSERT_EQ(list_backups(dir.path()).at(0).app_folder, fs::path("/Applications")) << "the fixture's record reads";
  for (const auto& [what, content] :
       std::vector<std::pair<std::string, std::string>>{{"not JSON", "/Applications"},
                                                        {"a relative folder", folder_json("Applications")},
                                                        {"no folder", R"({"appFolder":7})"},
                                                        {"too big", folder_json("/" + std::string(70 * 1024, 'a'))}}) {
    write_file(record, content);
    EXPECT_EQ(list_backups(dir.path()).at(0).app_folder, std::nullopt) << what;
  }
  fs::remove(record);
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  EXPECT_EQ(list_backups(dir.path()).at(0).app_folder, std::nullopt) << "a pipe";
}

// Of the applications missing from the scan: gone where the folder that held them lists without
// them, found again where it holds them, out of reach where it cannot be listed. A backup with
// no folder recorded is out of reach unless every recorded folder and every root that is there
// can be listed.
TEST(AbsentApps, GoneOnlyWhereTheFolderReadsWithoutThem) {
  TempDir dir;
  testing::make_bundle(dir / "Apps" / "Here.app", "com.here", "1.0");
  fs::create_directories(dir / "Empty");
  fs::create_directory_symlink(dir / "unplugged", dir / "Linked");  // a root on a drive that is gone
  const auto backup = [&](const std::string& id, std::optional<fs::path> folder) {
    return Backup{id, "1.0", dir / "b" / id / "1.0" / "A.app", true, 0, "1.0", std::move(folder)};
  };
  const std::vector<fs::path> plain_roots{dir / "Apps", dir / "not there"};
  struct Case {
    const char* name;
    std::vector<Backup> backups;
    std::vector<fs::path> roots;
    Absent absent;
  };
  const Case cases[] = {
      {"a folder that reads without it", {backup("com.gone", dir / "Apps")}, plain_roots, {}},
      {"a folder that holds it",
       {backup("com.here", dir / "Empty"), backup("com.here", dir / "Apps")},
       plain_roots,
       {{"com.here"}, {}}},
      {"a folder out of reach",
       {backup("com.away", dir / "Empty"), backup("com.away", dir / "Drive")},
       plain_roots,
       {{}, {"com.away"}}},
      {"installed: never asked", {backup("com.inst", dir / "Drive")}, plain_roots, {}},
      {"no record, every folder read",
       {backup("com.old", std::nullopt), backup("com.inst", dir / "Empty")},
       plain_roots,
       {}},
      {"no record, another backup's folder out of reach",
       {backup("com.old", std::nullopt), backup("com.inst", dir / "Drive")},
       plain_roots,
       {{}, {"com.old"}}},
      {"no record, a root out of reach",
       {backup("com.old", std::nullopt)},
       {dir / "Apps", dir / "Linked"},
       {{}, {"com.old"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absent_apps(c.backups, BundleIds{"com.inst"}, c.roots), c.absent) << c.name;
  }
}

// A bundle of the copy's name that is there but does not read yet (a copy under way, without its
// Info.plist so far or with it still empty) or cannot be read (something else in the Info.plist's
// name) may be the application, so it is out of reach; a plain file of that name is no application.
TEST(AbsentApps, ABundleThatDoesNotReadIsOutOfReach) {
  TempDir dir;
  fs::create_directories(dir / "Apps" / "Empty.app");
  write_file(dir / "Apps" / "Half.app" / "Contents" / "MacOS" / "Half", "#!/bin/sh\n");
  write_file(dir / "Apps" / "Blank.app" / "Contents" / "Info.plist", "");
  fs::create_directories(dir / "Apps" / "Odd.app" / "Contents" / "Info.plist");
  write_file(dir / "Apps" / "File.app", "not a bundle");
  struct Case {
    const char* name;
    Absent absent;
  };
  const Case cases[] = {
      {"Empty", {{}, {"com.app"}}},
      {"Half", {{}, {"com.app"}}},
      {"Blank", {{}, {"com.app"}}},
      {"Odd", {{}, {"com.app"}}},
      {"File", {}},
  };
  for (const auto& c : cases) {
    const Backup backup{"com.app", "1.0", dir / "b/com.app/1.0" / (std::string(c.name) + ".app"), true, 0, "1.0",
                        dir / "Apps"};
    EXPECT_EQ(absent_apps({backup}, BundleIds{"com.inst"}, {dir / "Apps"}), c.absent) << c.name;
  }
}

// As an ordinary user, who cannot read every bundle: a bundle of the copy's name that is there
// but cannot be read may be the application, so it is out of reach; another that cannot be read,
// or one that reads as no application, keeps nothing.
TEST(AbsentApps, ABundleThatCannotBeReadIsOutOfReach) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user, to be another user";
  TempDir dir;
  fs::permissions(dir.path(), static_cast<fs::perms>(0755));
  testing::make_bundle(dir / "Apps" / "Shut.app", "com.shut", "1.0");
  fs::permissions(dir / "Apps" / "Shut.app" / "Contents", static_cast<fs::perms>(0700));
  testing::make_bundle(dir / "Apps" / "Sealed.app", "com.sealed", "1.0");
  fs::permissions(dir / "Apps" / "Sealed.app" / "Contents" / "Info.plist", static_cast<fs::perms>(0600));
  write_file(dir / "Apps" / "Junk.app" / "Contents" / "Info.plist", "no list");
  testing::make_bundle(dir / "Unsearchable" / "Shut.app", "com.shut", "1.0");
  fs::permissions(dir / "Unsearchable", static_cast<fs::perms>(0744));
  testing::make_bundle(dir / "Unlisted" / "Shut.app", "com.shut", "1.0");
  fs::permissions(dir / "Unlisted", static_cast<fs::perms>(0711));
  const auto backup = [&](const std::string& id, const std::string& name, const fs::path& folder) {
    return Backup{id, "1.0", dir / "b" / id / "1.0" / (name + ".app"), true, 0, "1.0", folder};
  };
  struct Case {
    const char* name;
    Backup backup;
    Absent absent;
  };
  const Case cases[] = {
      {"a bundle of its name that cannot be read", backup("com.shut", "Shut", dir / "Apps"), {{}, {"com.shut"}}},
      {"a bundle of its name whose Info.plist cannot be read", backup("com.sealed", "Sealed", dir / "Apps"),
       {{}, {"com.sealed"}}},
      {"another bundle that cannot be read", backup("com.other", "Other", dir / "Apps"), {}},
      {"a bundle that reads as no application", backup("com.junk", "Junk", dir / "Apps"), {}},
      {"a folder that lists but cannot be searched", backup("com.shut", "Shut", dir / "Unsearchable"),
       {{}, {"com.shut"}}},
      {"a folder that cannot be listed", backup("com.shut", "Shut", dir / "Unlisted"), {{}, {"com.shut"}}},
  };
  const testing::ChildOptions user{.ordinary_user = true,
                                   .file_size_limit = std::nullopt,
                                   .out_of_descriptors = false,
                                   .no_rename_without_replacing = false};
  for (const auto& c : cases) {
    const auto seen = testing::run_in_child(user, [&] {
      return absent_apps({c.backup}, BundleIds{"com.inst"}, {dir / "Apps"}) == c.absent ? "as expected" : "not";
    });
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, "as expected") << c.name;
  }
}

// Versions whose folder names clean to one: the copy of the earlier is not the later's, so the
// later's copy takes its place, and the version folder holds the copy and its record alone.
TEST(BackupApp, AVersionSharingAFolderNameIsCopiedAgain) {
  TempDir dir;
  testing::FakeTools tools;
  tools.add_script(util::tool::cp, "exec /usr/bin/cp -R \"$2\" \"$3\"\n");
  const auto bundle = dir / "Applications" / "Foo.app";
  for (const std::string version : {"1.0 (1)", "1.0 [1]", "1.0%20beta", "1.0 beta", "1/2", "1:2"}) {
    testing::make_bundle(bundle, "com.foo", version);
    const auto copy = update::backup_app(dir / "Backups", installed(bundle, "com.foo", version));
    ASSERT_TRUE(copy.has_value()) << copy.error();
    const auto backups = list_backups(dir / "Backups");
    const auto listed = std::ranges::find(backups, *copy, &Backup::path);
    ASSERT_NE(listed, backups.end()) << version;
    EXPECT_EQ(listed->version, version);
    std::set<fs::path> held;
    for (const auto& entry : fs::directory_iterator(copy->parent_path())) held.insert(entry.path().filename());
    EXPECT_EQ(held, (std::set<fs::path>{"Foo.app", ".backup.json"})) << version;
  }
  EXPECT_EQ(list_backups(dir / "Backups").size(), 3u);
}

// The states a cut leaves while a copy of another version that shares the folder name is replaced:
// recovery keeps a whole copy under the folder, the one that stood before when the new one never
// arrived, and leaves no folder that holds only its record.
TEST(RemovePartialCopies, ACutWhileACopyIsReplacedLosesNoBackup) {
  struct Case {
    std::string what;
    bool old_aside;    // the earlier version's copy set aside whole
    bool new_partial;  // the new copy cut short
    bool new_whole;    // the new copy renamed in
    std::optional<std::string> kept;  // the version left in the folder
    bool record_cut = false;          // the new record cut short while written
  };
  const Case cases[] = {
      {"cut while copying, nothing set aside yet", false, true, false, "1.0 (1)"},
      {"cut after the earlier copy was set aside", true, true, false, "1.0 (1)"},
      {"cut after the new copy was renamed in", true, false, true, "1.0 [1]"},
      {"cut while the new record was written", false, false, true, "1.0 [1]", true},
      {"the record alone", false, true, false, std::nullopt},
      {"the record alone, cut while written", false, false, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto folder = dir / "com.foo/1.0 _1_";
    write_file(folder / ".backup.json", R"({"appFolder":"/Applications"})");
    if (c.kept && !c.old_aside && !c.new_whole) testing::make_bundle(folder / "Foo.app", "com.foo", "1.0 (1)");
    if (c.old_aside) testing::make_bundle(folder / ".Foo.app.replaced.partial", "com.foo", "1.0 (1)");
    if (c.new_partial) write_file(folder / ".Foo.app.partial/Contents/Info.plist", "<?x");
    if (c.new_whole) testing::make_bundle(folder / "Foo.app", "com.foo", "1.0 [1]");
    if (c.record_cut) write_file(folder / ".backup.json.tmp", R"({"appFo)");

    remove_partial_copies(dir.path());

    const auto left = list_backups(dir.path());
    if (!c.kept) {
      EXPECT_TRUE(left.empty());
      EXPECT_FALSE(fs::exists(dir / "com.foo"));
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].version, *c.kept);
    std::set<fs::path> held;
    for (const auto& entry : fs::directory_iterator(folder)) held.insert(entry.path().filename());
    EXPECT_EQ(held, (std::set<fs::path>{"Foo.app", ".backup.json"}));
  }
}

// Links in the backups folder, in the place of an application's folder or of a version folder,
// lead to the user's own files: a folder holding a bundle without its Info.plist (a build under
// way), another that reads as a whole backup, a lone record and hidden partial names. Recovery,
// the prune, Settings' deletion and the records' following of their application leave all of it
// as it was, list none of it, and still work on the real backups beside them.
TEST(RemovePartialCopies, ALinkInTheBackupsFolderLeadsNowhereLoamChanges) {
  for (const bool app_folder_linked : {true, false}) {
    SCOPED_TRACE(app_folder_linked ? "an application folder linked" : "a version folder linked");
    TempDir dir;
    const auto backups = dir / "Backups";
    const auto outside = dir / "Projects";
    const auto make_outside = [&](const fs::path& folder) {
      write_file(folder / "Half.app/Contents/MacOS/Half", "#!/bin/sh\n");
      write_file(folder / "main.c", "int main(void) { return 0; }\n");
      write_file(folder / ".Half.app.partial/Contents/Info.plist", "<?x");
      write_file(folder / ".backup.json.tmp", "{}");
    };
    if (app_folder_linked) {
      make_outside(outside / "build");
      testing::make_backup_copy(outside / "1.0", "com.linked");
      write_file(outside / "1.0/.backup.json", R"({"appFolder":"/Applications","madeNs":1})");
      write_file(outside / "notes/.backup.json", "{}");
      fs::create_directories(outside / ".removing-1");
      write_file(outside / ".removing-1/keep.txt", "mine");
      fs::create_directories(backups);
      fs::create_directory_symlink(outside, backups / "com.linked");
    } else {
      make_outside(outside);
      fs::create_directories(backups / "com.linked");
      fs::create_directory_symlink(outside, backups / "com.linked/0.9");
      testing::make_backup_copy(dir / "Whole/1.0", "com.linked");
      fs::create_directory_symlink(dir / "Whole/1.0", backups / "com.linked/1.0");
    }
    testing::make_backup_copy(backups / "com.real/1.0", "com.real");
    testing::make_backup_copy(backups / "com.real/2.0", "com.real");
    const auto before = testing::file_tree(dir.path());
    const auto outside_before = testing::file_tree(outside);
    const auto whole_before = testing::file_tree(dir / "Whole");

    const auto listed = list_backups(backups);
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& b : listed) EXPECT_EQ(b.bundle_id, "com.real");
    remove_partial_copies(backups);
    EXPECT_EQ(testing::file_tree(dir.path()), before);
    follow_apps(backups, {installed(dir / "Elsewhere/Linked.app", "com.linked", "2.0")});
    EXPECT_EQ(prune(backups, 30, 0, BundleIds{"com.real"}, 1), 0u);
    EXPECT_EQ(delete_backups(backups, BundleIds{"com.real"}), 0u);
    EXPECT_EQ(testing::file_tree(outside), outside_before);
    EXPECT_EQ(testing::file_tree(dir / "Whole"), whole_before);
    EXPECT_TRUE(fs::is_symlink(app_folder_linked ? backups / "com.linked" : backups / "com.linked/1.0"));
    // The real backups are pruned as ever.
    EXPECT_EQ(delete_backups(backups, std::nullopt), 2u);
    EXPECT_FALSE(fs::exists(backups / "com.real"));
    EXPECT_EQ(testing::file_tree(outside), outside_before);
  }
}

TEST(BackupApp, AReusedBackupIsKeptTheFullTimeFromItsReuse) {
  // Made at T, reused unchanged for the next update of the same version at T + 29 days (now),
  // then pruned with 30 days at T + 31 days: it is the way back from that update, so it stays.
  constexpr std::int64_t day = 86400;
  TempDir dir;
  testing::FakeTools tools;
  tools.add_script(util::tool::cp, "exec /usr/bin/cp -R \"$2\" \"$3\"\n");
  testing::make_bundle(dir / "Applications" / "Foo.app", "com.foo", "1.0");
  write_file(dir / "Applications" / "Foo.app" / "Contents" / "marker", "first");
  const auto app = installed(dir / "Applications" / "Foo.app", "com.foo", "1.0");
  const std::int64_t made_at = ::time(nullptr) - 29 * day;

  const auto copy = update::backup_app(dir / "Backups", app);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  testing::set_backup_made(copy->parent_path(), made_at);
  ASSERT_EQ(list_backups(dir / "Backups").at(0).made, std::uint64_t(made_at)) << "the fixture's time holds";
  write_file(app.path / "Contents" / "marker", "changed");
  ASSERT_EQ(update::backup_app(dir / "Backups", app), copy);
  EXPECT_EQ(testing::read_file(*copy / "Contents" / "marker"), "first");

  EXPECT_EQ(prune(dir / "Backups", 30, 0, BundleIds{"com.foo"}, std::uint64_t(made_at + 31 * day)), 0u);
  EXPECT_EQ(list_backups(dir / "Backups").size(), 1u);
}

// A copy of the same version that no longer reads as the application (what a cut left before
// removals renamed first) is copied again, never given as the backup.
TEST(BackupApp, ADamagedCopyOfTheSameVersionIsCopiedAgain) {
  for (const char* lost : {"Contents/Info.plist", "Contents/MacOS/App"}) {
    SCOPED_TRACE(lost);
    TempDir dir;
    testing::FakeTools tools;
    tools.add_script(util::tool::cp, "exec /usr/bin/cp -R \"$2\" \"$3\"\n");
    const auto bundle = testing::make_full_bundle(dir / "Applications" / "Foo.app", "com.foo", "1.0");
    const auto app = installed(bundle, "com.foo", "1.0");
    const auto copy = update::backup_app(dir / "Backups", app);
    ASSERT_TRUE(copy.has_value()) << copy.error();
    fs::remove(*copy / lost);
    ASSERT_TRUE(list_backups(dir / "Backups").empty());

    EXPECT_EQ(update::backup_app(dir / "Backups", app), copy);
    EXPECT_EQ(testing::file_tree(*copy), testing::file_tree(bundle));
    EXPECT_EQ(list_backups(dir / "Backups").size(), 1u);
  }
}

// The record says the backup is the newest: where it cannot be written, the backup fails and no
// copy is left as one, new or reused.
TEST(BackupApp, ARecordThatCannotBeWrittenFailsTheBackup) {
  for (const bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "reused" : "new");
    TempDir dir;
    testing::FakeTools tools;
    tools.add_script(util::tool::cp, "exec /usr/bin/cp -R \"$2\" \"$3\"\n");
    const auto bundle = testing::make_full_bundle(dir / "Applications" / "Foo.app", "com.foo", "1.0");
    const auto version_dir = dir / "Backups/com.foo/1.0";
    if (reused) {
      ASSERT_TRUE(update::backup_app(dir / "Backups", installed(bundle, "com.foo", "1.0")));
    }
    fs::remove(version_dir / ".backup.json");
    write_file(version_dir / ".backup.json" / "in the way", "");

    EXPECT_FALSE(update::backup_app(dir / "Backups", installed(bundle, "com.foo", "1.0")).has_value());
    std::set<fs::path> held;
    for (const auto& entry : fs::directory_iterator(version_dir)) held.insert(entry.path().filename());
    const std::set<fs::path> left = reused ? std::set<fs::path>{"Foo.app", ".backup.json"} : std::set<fs::path>{".backup.json"};
    EXPECT_EQ(held, left);
  }
}

TEST(BackupApp, ACopyCutOffHalfWayIsNeverABackup) {
  // Loam itself is killed while cp is half-way through the copy: nothing cleans up after it.
  TempDir dir;
  testing::FakeTools tools;
  testing::make_bundle(dir / "Applications" / "Foo.app", "com.foo", "1.0");
  write_file(dir / "Applications" / "Foo.app" / "Contents" / "marker", "first");
  const auto app = installed(dir / "Applications" / "Foo.app", "com.foo", "1.0");
  tools.add_script(util::tool::cp, "mkdir -p \"$3/Contents\"\nkill -9 $PPID\nsleep 5\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)update::backup_app(dir / "Backups", app);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(list_backups(dir / "Backups").empty());

  // The next backup does not take the remains for a finished copy.
  tools.add_script(util::tool::cp, "exec /usr/bin/cp -R \"$2\" \"$3\"\n");
  const auto copy = update::backup_app(dir / "Backups", app);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_EQ(testing::read_file(*copy / "Contents" / "marker"), "first");
  EXPECT_EQ(list_backups(dir / "Backups").size(), 1u);
}

TEST(BackupApp, FailuresLeaveNoBackup) {
  TempDir dir;
  testing::FakeTools tools;
  tools.add_script(util::tool::cp, "mkdir -p \"$3\"; exit 1\n");
  tools.add_script(util::tool::ditto, "mkdir -p \"$2\"; echo 'ditto: No space left on device' >&2; exit 1\n");
  auto failed = update::backup_app(dir / "Backups", installed(dir / "Foo.app", "com.foo", "3.0"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "ditto: ditto: No space left on device");
  EXPECT_TRUE(list_backups(dir / "Backups").empty());

  // A bundle identifier never names a folder outside the backups folder.
  for (const char* id : {"../escape", "a/b", "..", ".", ""}) {
    EXPECT_FALSE(update::backup_app(dir / "Backups", installed(dir / "Foo.app", id, "1")).has_value()) << id;
  }
  EXPECT_FALSE(fs::exists(dir / "escape"));
}


// A copy of another version replaced by a new one, the process group killed before and after
// each of its system calls in turn: recovery leaves one whole copy, the earlier or the new one,
// beside its record, and nothing else.
TEST(BackupApp, AKillAtAnyStepOfAReplacementLosesNoBackup) {
  bool finished = false;
  for (int stop = 1; stop < 20000 && !finished; ++stop) {
    TempDir dir;
    testing::FakeTools tools;
    tools.add_script(util::tool::cp, "exec /usr/bin/cp -R \"$2\" \"$3\"\n");
    const auto bundle = dir / "Applications" / "Foo.app";
    testing::make_bundle(bundle, "com.foo", "1.0 (1)");
    ASSERT_TRUE(update::backup_app(dir / "Backups", installed(bundle, "com.foo", "1.0 (1)")));
    testing::make_bundle(bundle, "com.foo", "1.0 [1]");

    const auto cut = testing::run_cut_at(stop, [&] {
      return update::backup_app(dir / "Backups", installed(bundle, "com.foo", "1.0 [1]")).has_value();
    });
    if (cut == testing::Cut::untraceable) GTEST_SKIP() << "this system lets no process trace its child";
    ASSERT_NE(cut, testing::Cut::failed) << stop;
    finished = cut == testing::Cut::finished;
    remove_partial_copies(dir / "Backups");

    SCOPED_TRACE("killed at stop " + std::to_string(stop));
    const auto left = list_backups(dir / "Backups");
    ASSERT_EQ(left.size(), 1u);
    if (finished) {
      EXPECT_EQ(left[0].version, "1.0 [1]");
    } else {
      EXPECT_TRUE(left[0].version == "1.0 (1)" || left[0].version == "1.0 [1]") << left[0].version;
    }
    std::set<fs::path> held;
    for (const auto& entry : fs::directory_iterator(left[0].path.parent_path())) held.insert(entry.path().filename());
    ASSERT_EQ(held, (std::set<fs::path>{"Foo.app", ".backup.json"}));
  }
  EXPECT_TRUE(finished);
}

// A new backup killed at each change it makes to the backups folder: once recovery has run, the
// new copy is either not there or listed beside its record as the newest, never a copy whose
// time is unknown under an older one.
TEST(BackupApp, AKillAtAnyStepOfANewBackupLeavesItTheNewestOrNothing) {
  bool finished = false;
  for (int change = 1; change < 1000 && !finished; ++change) {
    SCOPED_TRACE("killed at change " + std::to_string(change));
    TempDir dir;
    testing::FakeTools tools;
    tools.add_script(util::tool::cp, "exec /usr/bin/cp -R \"$2\" \"$3\"\n");
    const auto bundle = testing::make_full_bundle(dir / "Applications" / "Foo.app", "com.foo", "1.0");
    ASSERT_TRUE(update::backup_app(dir / "Backups", installed(bundle, "com.foo", "1.0")));
    testing::set_backup_made(dir / "Backups/com.foo/1.0", ::time(nullptr) - 10 * 86400);
    testing::make_full_bundle(bundle, "com.foo", "2.0");
    testing::TreeChanges changes(dir / "Backups");

    const auto cut = testing::run_cut_at_change(change, [&] { return changes.changed(); }, [&] {
      return update::backup_app(dir / "Backups", installed(bundle, "com.foo", "2.0")).has_value();
    });
    if (cut == testing::Cut::untraceable) GTEST_SKIP() << "this system lets no process trace its child";
    ASSERT_NE(cut, testing::Cut::failed);
    finished = cut == testing::Cut::finished;
    remove_partial_copies(dir / "Backups");

    std::vector<std::string> listed;
    for (const auto& b : list_backups(dir / "Backups")) {
      listed.push_back(b.folder + (b.newest ? " (newest)" : ""));
      std::set<fs::path> held;
      for (const auto& entry : fs::directory_iterator(b.path.parent_path())) held.insert(entry.path().filename());
      EXPECT_EQ(held, (std::set<fs::path>{"Foo.app", ".backup.json"})) << b.folder;
    }
    if (listed.size() == 1 && !finished) {
      EXPECT_EQ(listed, (std::vector<std::string>{"1.0 (newest)"}));
    } else {
      std::ranges::sort(listed);
      EXPECT_EQ(listed, (std::vector<std::string>{"1.0", "2.0 (newest)"}));
    }
  }
  EXPECT_TRUE(finished);
}

// Each check brings the records of a found application's backups to the folder it was found
// in, keeping when they were made; a folder recorded that holds one of its copies stays, and a
// copy without a record gets none.
TEST(FollowApps, RecordsFollowTheFolderTheScanFoundTheirApplicationIn) {
  TempDir dir;
  const auto backups = dir / "Backups";
  const auto record_of = [&](const std::string& id, const std::string& version) {
    return backups / id / version / ".backup.json";
  };
  testing::make_backup_copy(backups / "com.foo/1.0", "com.foo");
  write_file(record_of("com.foo", "1.0"), R"({"appFolder":"/Applications","madeNs":300000000000})");
  testing::make_backup_copy(backups / "com.foo/2.0", "com.foo");
  write_file(record_of("com.foo", "2.0"), R"({"appFolder":"/Applications"})");
  const timespec written[2] = {{400, 5}, {400, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, record_of("com.foo", "2.0").c_str(), written, 0), 0);
  testing::make_backup_copy(backups / "com.foo/0.9", "com.foo");
  testing::make_backup_copy(backups / "com.bar/1.0", "com.bar");
  write_file(record_of("com.bar", "1.0"), R"({"appFolder":"/Users/me/Applications"})");
  testing::make_backup_copy(backups / "com.gone/1.0", "com.gone");
  write_file(record_of("com.gone", "1.0"), R"({"appFolder":"/Applications"})");
  const auto bar_record = testing::read_file(record_of("com.bar", "1.0"));
  const auto gone_record = testing::read_file(record_of("com.gone", "1.0"));

  app::InstalledApp foo = installed("/Volumes/Drive/Apps/Foo.app", "com.foo", "3.0");
  app::InstalledApp bar = installed("/Applications/Bar.app", "com.bar", "2.0");
  bar.other_copies = {"/Users/me/Applications/Bar.app"};
  // Found twice: the records follow the copy found first.
  app::InstalledApp foo_later = installed("/Users/me/Other/Foo.app", "com.foo", "3.1");
  follow_apps(backups, {foo, bar, foo_later});

  std::map<std::string, std::pair<std::optional<fs::path>, std::uint64_t>> seen;
  for (const auto& b : list_backups(backups)) seen[b.bundle_id + "/" + b.folder] = {b.app_folder, b.made};
  using Seen = std::pair<std::optional<fs::path>, std::uint64_t>;
  EXPECT_EQ(seen["com.foo/1.0"], (Seen{"/Volumes/Drive/Apps", 300}));
  EXPECT_EQ(seen["com.foo/2.0"], (Seen{"/Volumes/Drive/Apps", 400}));
  EXPECT_EQ(seen["com.foo/0.9"].first, std::nullopt);
  EXPECT_FALSE(fs::exists(record_of("com.foo", "0.9")));
  EXPECT_EQ(testing::read_file(record_of("com.bar", "1.0")), bar_record);
  EXPECT_EQ(testing::read_file(record_of("com.gone", "1.0")), gone_record);
  // The time an older record was written stays, to the nanosecond.
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(record_of("com.foo", "2.0"))).at("madeNs"), 400'000'000'005ULL);
}

}  // namespace
}  // namespace loam_core::backups
