// Removing backups cut short at every step: by the check's prune, Settings' deletion and the
// update run's removal of older backups. What a cut leaves is never listed unless whole, never the
// newest, never rolled back to, and recovery removes it.
#include "core/backups.hpp"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/scan.hpp"
#include "core/testing/backup_copies.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/scoped_env.hpp"
#include "core/testing/system_call_cut.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/tree_changes.hpp"
#include "core/update/roll_back.hpp"
#include "core/update/run.hpp"
#include "core/util/tools.hpp"

namespace loam_core::backups {
namespace {

namespace fs = std::filesystem;
using testing::Cut;
using testing::file_tree;
using update::list_backups;

constexpr std::int64_t kDay = 86400;
const std::string kId = "com.foo";

// Foo 3.0 installed, with whole backups of 1.0, made 60 days ago, and 2.0, made a day ago, each
// beside its record; the user owns everything, so a roll-back needs no password. The copies are
// named `name`, and each version folder's record is made before or after its copy.
struct BackupWorld {
  testing::TempDir dir;
  testing::FakeTools tools;
  testing::ScopedEnv home{"HOME", dir.path().c_str()};
  fs::path backups = dir / "Backups";
  fs::path staging = dir / "Caches/staging";
  fs::path apps = dir / "Applications";
  std::string name;
  std::int64_t now = ::time(nullptr);
  std::map<std::string, std::map<std::string, std::string>> copies;  // each version's files

  explicit BackupWorld(std::string copy_name = "Foo", bool record_first = false) : name(std::move(copy_name)) {
    testing::add_ditto(tools);
    testing::add_osascript(tools);
    tools.add(util::tool::pgrep, "", "", 1);  // not running
    testing::make_full_bundle(apps / "Foo.app", kId, "3.0");
    copies["3.0"] = file_tree(apps / "Foo.app");
    back_up("1.0", now - 60 * kDay, record_first);
    back_up("2.0", now - kDay, record_first);
    // The folders' own times say otherwise (touched since), so only the records tell the order.
    const timespec long_ago[2] = {{now - 100 * kDay, 0}, {now - 100 * kDay, 0}};
    ::utimensat(AT_FDCWD, version_dir("2.0").c_str(), long_ago, 0);
  }

  void back_up(const std::string& version, std::int64_t made, bool record_first) {
    if (record_first) testing::set_backup_made(version_dir(version), made);
    testing::make_full_bundle(copy(version), kId, version);
    if (!record_first) testing::set_backup_made(version_dir(version), made);
    copies[version] = file_tree(copy(version));
  }
  fs::path version_dir(const std::string& version) const { return backups / kId / version; }
  fs::path copy(const std::string& version) const { return version_dir(version) / (name + ".app"); }

  // The version of the newest backup listed; none when none is.
  std::optional<std::string> newest() const {
    for (const auto& b : list_backups(backups)) {
      if (b.newest) return b.folder;
    }
    return std::nullopt;
  }
  std::string installed_version() const {
    for (const auto& [version, files] : copies) {
      if (file_tree(apps / "Foo.app") == files) return version;
    }
    return "damaged";
  }
};

// Every backup listed is whole, and the newest is `newest`, or by default the one made last.
void expect_listed_whole(const BackupWorld& w, std::optional<std::optional<std::string>> newest = std::nullopt) {
  std::set<std::string> folders;
  for (const auto& b : list_backups(w.backups)) {
    folders.insert(b.folder);
    EXPECT_EQ(file_tree(b.path), w.copies.at(b.folder)) << b.folder << " is listed but not whole";
  }
  if (!newest) {
    newest = folders.contains("2.0") ? "2.0" : folders.contains("1.0") ? std::optional<std::string>("1.0") : std::nullopt;
  }
  EXPECT_EQ(w.newest(), *newest);
}

// The listing as a roll-back sees it: each version listed, the newest marked.
std::set<std::string> listing(const BackupWorld& w) {
  std::set<std::string> seen;
  for (const auto& b : list_backups(w.backups)) seen.insert(b.folder + (b.newest ? " (newest)" : ""));
  return seen;
}

// A roll-back restores the newest backup whole, or none when none is listed; the application
// then reads as itself, so no check counts it deleted.
void expect_roll_back_whole(const BackupWorld& w) {
  const auto newest = w.newest();
  const auto app = app::InstalledApp::read(w.apps / "Foo.app");
  ASSERT_TRUE(app);
  const auto restored = update::restore_newest_backup(w.staging, w.backups, *app, [](std::chrono::milliseconds) {});
  if (newest) {
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, *newest);
    EXPECT_EQ(w.installed_version(), *newest);
  } else {
    EXPECT_EQ(restored, fail("there's no backup of this app"));
    EXPECT_EQ(w.installed_version(), "3.0");
  }
  const auto found = scan::scan({w.apps});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].bundle_id, kId);
}

// After recovery the application's folder holds whole backups under their names only, each
// beside its record unless `recordless` names it.
void expect_recovered(const BackupWorld& w, const std::set<std::string>& left,
                      const std::set<std::string>& recordless = {}) {
  std::set<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(w.backups / kId, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string version = it->path().filename().string();
    found.insert(version);
    ASSERT_TRUE(w.copies.contains(version)) << version;
    std::set<std::string> held;
    for (const auto& entry : fs::directory_iterator(it->path())) held.insert(entry.path().filename().string());
    std::set<std::string> expected{w.name + ".app"};
    if (!recordless.contains(version)) expected.insert(".backup.json");
    EXPECT_EQ(held, expected) << version;
    EXPECT_EQ(file_tree(w.copy(version)), w.copies.at(version)) << version;
  }
  EXPECT_EQ(found, left);
  if (left.empty()) {
    EXPECT_FALSE(fs::exists(w.backups / kId));
  }
}

// The entries of a version folder in the order a removal that walks its listing removes them:
// the record before or after the copy, and in the copy its Info.plist or its executable first.
std::vector<std::string> removal_order(bool record_first, bool plist_first) {
  std::vector<std::string> copy = {"Foo.app/Contents/MacOS/App",          "Foo.app/Contents/MacOS",
                                   "Foo.app/Contents/Resources/notes.txt", "Foo.app/Contents/Resources"};
  const std::string plist = "Foo.app/Contents/Info.plist";
  copy.insert(plist_first ? copy.begin() : copy.end(), plist);
  copy.insert(copy.end(), {"Foo.app/Contents", "Foo.app"});
  if (record_first) copy.insert(copy.begin(), ".backup.json");
  else copy.push_back(".backup.json");
  return copy;
}

// Each state a cut can leave while one backup's version folder is removed, the older or the
// newest, in every listing order: renamed out of the listing first, as removals are now, or
// walked under its name as they were (there the walk reaches the copy's Info.plist or executable
// before its other files, as the cut copies this table stands for did). The states are built on
// disk, then listed, rolled back and recovered.
TEST(RemoveBackup, EveryStateACutLeavesIsNeverABackup) {
  std::set<std::set<std::string>> listings_rolled_back;
  for (const std::string target : {"1.0", "2.0"}) {
    for (const bool renamed_first : {true, false}) {
      for (const bool record_first : {true, false}) {
        for (const bool plist_first : {true, false}) {
          const auto order = removal_order(record_first, plist_first);
          for (std::size_t removed = 0; removed <= order.size() + 1; ++removed) {
            SCOPED_TRACE(target + (renamed_first ? ", renamed first" : ", under its name") +
                         (record_first ? ", record first" : ", copy first") +
                         (plist_first ? ", Info.plist first" : ", executable first") + ", " +
                         std::to_string(removed) + " removed");
            if (renamed_first && removed == 0) continue;  // the whole backup, untouched
            const auto cut = [&](const BackupWorld& w) {
              fs::path folder = w.version_dir(target);
              if (renamed_first) {
                const fs::path hidden = w.backups / kId / ".removing-1";
                fs::rename(folder, hidden);
                folder = hidden;
              }
              for (std::size_t i = 0; i < std::min(removed, order.size()); ++i) fs::remove(folder / order[i]);
              if (removed > order.size()) fs::remove(folder);
            };
            const std::string other = target == "1.0" ? "2.0" : "1.0";
            // Left whole under its name: untouched, or only its record removed.
            const bool whole = !renamed_first && (removed == 0 || (record_first && removed == 1));
            {
              BackupWorld w;
              cut(w);
              // A backup whose removal began is never the newest.
              expect_listed_whole(w, removed == 0 && !renamed_first ? "2.0" : other);
              // What a roll-back restores follows from the listing alone: once for each listing.
              if (listings_rolled_back.insert(listing(w)).second) expect_roll_back_whole(w);
            }
            BackupWorld w;
            cut(w);
            remove_partial_copies(w.backups);
            std::set<std::string> left{other};
            if (whole) left.insert(target);
            expect_recovered(w, left, whole && removed == 1 ? std::set<std::string>{target} : std::set<std::string>{});
          }
        }
      }
    }
  }
}

// A copy name and an order of making under which a version folder lists its record first, or
// its copy first; none when this file system lists neither way for any name tried.
std::optional<std::pair<std::string, bool>> listed_so(const fs::path& scratch, bool record_first_listed) {
  for (int n = 0; n < 64; ++n) {
    const std::string name = "Foo" + std::to_string(n);
    for (const bool record_made_first : {true, false}) {
      const fs::path folder = scratch / (name + (record_made_first ? "r" : "c"));
      fs::create_directories(folder);
      if (record_made_first) testing::write_file(folder / ".backup.json", "{}");
      fs::create_directories(folder / (name + ".app"));
      if (!record_made_first) testing::write_file(folder / ".backup.json", "{}");
      std::vector<std::string> names;
      if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
          const std::string entry = e->d_name;
          if (entry != "." && entry != "..") names.push_back(entry);
        }
        ::closedir(d);
      }
      fs::remove_all(folder);
      if (names.size() == 2 && (names[0] == ".backup.json") == record_first_listed) {
        return std::pair{name, record_made_first};
      }
    }
  }
  return std::nullopt;
}

// The removals of backups: the check's prune, Settings' deletion of every backup and the update
// run's removal of older backups.
struct Removal {
  const char* what;
  std::function<void(const BackupWorld&)> run;
  std::set<std::string> left;  // when it finished
};
const Removal kRemovals[] = {
    {"the check's prune (30 days)",
     [](const BackupWorld& w) { prune(w.backups, 30, 0, BundleIds{kId}, static_cast<std::uint64_t>(w.now)); },
     {"2.0"}},
    {"Settings' deletion of all", [](const BackupWorld& w) { delete_backups(w.backups, std::nullopt); }, {}},
    {"the update run's removal of older backups",
     [](const BackupWorld& w) { update::remove_older_backups(w.backups, w.staging); },
     {"2.0"}},
};

// Each removal's first change to the backups folder takes a whole version folder out of the
// listing under a hidden name; none removes a part of a backup while it is listed.
TEST(RemoveBackup, EachRemovalFirstHidesTheWholeVersionFolder) {
  for (const auto& removal : kRemovals) {
    SCOPED_TRACE(removal.what);
    BackupWorld w;
    const std::map<std::string, std::map<std::string, std::string>> folders = {
        {"1.0", file_tree(w.version_dir("1.0"))}, {"2.0", file_tree(w.version_dir("2.0"))}};
    testing::TreeChanges changes(w.backups);
    const auto cut = testing::run_cut_at_change(1, [&] { return changes.changed(); }, [&] {
      removal.run(w);
      return true;
    });
    if (cut == Cut::untraceable) GTEST_SKIP() << "this system lets no process trace its child";
    ASSERT_EQ(cut, Cut::killed);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(w.backups / kId)) names.insert(entry.path().filename().string());
    const std::string removed = names.contains("1.0") ? "2.0" : "1.0";
    EXPECT_EQ(names, (std::set<std::string>{removed == "1.0" ? "2.0" : "1.0", ".removing-1"}));
    EXPECT_EQ(file_tree(w.backups / kId / ".removing-1"), folders.at(removed));
  }
}

// The check's prune, Settings' deletion of every backup and the update run's removal of older
// backups, each killed (its whole process group) at each system call that changed the backups
// folder in turn, in both listing orders of a version folder: every backup listed is whole and the newest
// is the one made last, a roll-back restores it whole, and recovery leaves only whole backups.
TEST(RemoveBackup, AKillAtAnyStepOfEachRemovalLeavesOnlyWholeBackups) {
  testing::TempDir scratch;
  for (const bool record_first_listed : {true, false}) {
    const auto naming = listed_so(scratch.path(), record_first_listed);
    if (!naming) {
      ADD_FAILURE() << "no name lists its record " << (record_first_listed ? "first" : "last");
      continue;
    }
    for (const auto& removal : kRemovals) {
      std::set<std::set<std::string>> listings_rolled_back;
      bool finished = false;
      for (int change = 1; change < 1000 && !finished; ++change) {
        SCOPED_TRACE(std::string(removal.what) + (record_first_listed ? ", record listed first" : ", copy listed first") +
                     ", killed at change " + std::to_string(change));
        BackupWorld w(naming->first, naming->second);
        testing::TreeChanges changes(w.backups);
        const auto cut = testing::run_cut_at_change(change, [&] { return changes.changed(); }, [&] {
          removal.run(w);
          return true;
        });
        if (cut == Cut::untraceable) GTEST_SKIP() << "this system lets no process trace its child";
        ASSERT_NE(cut, Cut::failed);
        finished = cut == Cut::finished;

        expect_listed_whole(w);
        // A roll-back recovers first, then restores what the listing named.
        if (listings_rolled_back.insert(listing(w)).second) expect_roll_back_whole(w);
        remove_partial_copies(w.backups);
        std::set<std::string> left;
        for (const auto& b : list_backups(w.backups)) left.insert(b.folder);
        if (finished) {
          EXPECT_EQ(left, removal.left);
        }
        expect_recovered(w, left);
      }
      EXPECT_TRUE(finished) << removal.what;

    }
  }
}


// Recovery itself killed at each change it makes, with what earlier cuts left: a removal cut
// short under the hidden name, and a copy a removal walked under its name left without its
// Info.plist. At every cut only whole backups are listed, and the next recovery finishes the work.
TEST(RemoveBackup, AKillAtAnyStepOfRecoveryLeavesOnlyWholeBackups) {
  bool finished = false;
  for (int change = 1; change < 1000 && !finished; ++change) {
    SCOPED_TRACE("killed at change " + std::to_string(change));
    BackupWorld w;
    fs::rename(w.version_dir("1.0"), w.backups / kId / ".removing-1");
    fs::remove(w.backups / kId / ".removing-1" / ".backup.json");
    const auto damaged = testing::make_full_bundle(w.version_dir("0.9") / "Foo.app", kId, "0.9");
    testing::set_backup_made(w.version_dir("0.9"), w.now);
    fs::remove(damaged / "Contents/Info.plist");
    testing::TreeChanges changes(w.backups);

    const auto cut = testing::run_cut_at_change(change, [&] { return changes.changed(); }, [&] {
      remove_partial_copies(w.backups);
      return true;
    });
    if (cut == Cut::untraceable) GTEST_SKIP() << "this system lets no process trace its child";
    ASSERT_NE(cut, Cut::failed);
    finished = cut == Cut::finished;
    expect_listed_whole(w, "2.0");
    remove_partial_copies(w.backups);
    expect_recovered(w, {"2.0"});
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace loam_core::backups
