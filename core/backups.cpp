#include "core/backups.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "core/app.hpp"
#include "core/macos.hpp"
#include "core/update/file_name.hpp"
#include "core/util/bounded_file.hpp"
#include "core/util/durable.hpp"
#include "core/util/paths.hpp"
#include "core/util/plist.hpp"
#include "core/util/json_file.hpp"
#include "core/util/text.hpp"
#include "core/util/tools.hpp"

namespace {

namespace fs = std::filesystem;

// A backup is copied under ".{name}.app" followed by this, then renamed, so a copy cut short is
// never a backup.
constexpr std::string_view kPartialSuffix = ".partial";
// A whole copy of another version whose folder name this version shares, set aside for it.
constexpr std::string_view kReplacedSuffix = ".replaced.partial";
// A version folder being removed is first renamed to this followed by a number, in its
// application's folder, so no part of its copy is removed while it is listed.
constexpr std::string_view kRemovingPrefix = ".removing-";

// Beside a copy, in its version folder: {"appFolder": the folder that held the application,
// "madeNs": when Loam made the backup, in nanoseconds since 1970}.
constexpr std::string_view kRecordName = ".backup.json";
// A record holds one path: anything bigger is no record.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// The latest time a record can say.
constexpr std::uint64_t kLatestTime = std::numeric_limits<std::uint64_t>::max();

// The first entry named "*.app" (lower case extension, not a leading dot) in a version folder.
std::optional<fs::path> first_bundle_in(const fs::path& version_dir) {
  std::error_code ec;
  fs::directory_iterator it(version_dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (loam_core::util::extension(it->path().filename().native()) == "app") return it->path();
  }
  return std::nullopt;
}

// Loam makes the backups folder's application and version folders itself: a link in their place
// leads elsewhere, so nothing in it is listed, changed or removed.
bool is_link(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_symlink(ec) || ec;
}

// The application a copy holds, when it reads as one of `bundle_id`: its Info.plist with that
// identifier, and the executable the list names. A copy a cut left without either is none.
std::optional<loam_core::app::InstalledApp> whole_copy(const fs::path& bundle, std::string_view bundle_id) {
  auto app = loam_core::app::InstalledApp::read(bundle);
  if (!app || app->bundle_id != bundle_id) return std::nullopt;
  if (app->executable) {
    struct stat st {};
    if (::stat((bundle / "Contents" / "MacOS" / *app->executable).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::nullopt;
    }
  }
  return app;
}

std::uint64_t nanoseconds(const timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
}

timespec from_nanoseconds(std::uint64_t ns) {
  return {static_cast<std::time_t>(ns / 1'000'000'000ULL), static_cast<long>(ns % 1'000'000'000ULL)};
}

// What a version folder's record says.
struct Record {
  std::optional<fs::path> app_folder;
  timespec made;  // when Loam made the backup, or for older records when the record was written
};

// None when there is no record that reads as one.
std::optional<Record> read_record(const fs::path& version_dir) {
  const fs::path file = version_dir / kRecordName;
  const auto text = loam_core::util::read_bounded(file, kMaxRecordBytes);
  if (!text) return std::nullopt;
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  Record record{};
  if (const auto made = json.find("madeNs"); made != json.end() && made->is_number_unsigned()) {
    record.made = from_nanoseconds(made->get<std::uint64_t>());
  } else {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    record.made = st.st_mtim;
  }
  if (const auto folder = json.find("appFolder"); folder != json.end() && folder->is_string()) {
    fs::path path(folder->get<std::string>());
    if (path.is_absolute()) record.app_folder = std::move(path);
  }
  return record;
}

}  // namespace

namespace loam_core::update {
namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const Backup& backup) {
  return {{"bundleId", backup.bundle_id},
          {"version", backup.version},
          {"path", util::display(backup.path)},
          {"newest", backup.newest},
          {"made", backup.made}};
}

namespace {

struct Listed {
  Backup backup;
  bool recorded;  // when it was made is recorded
  timespec made;
};

// Newest first: a copy with a record before one without, then the later time.
bool newer(const Listed& a, const Listed& b) {
  if (a.recorded != b.recorded) return a.recorded;
  return a.made.tv_sec != b.made.tv_sec ? a.made.tv_sec > b.made.tv_sec : a.made.tv_nsec > b.made.tv_nsec;
}

// A bundle identifier names one folder inside the backups folder, never another place.
bool names_one_folder(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Calls `fn` with each other version folder of a version folder's application and its record.
void for_each_record_beside(const fs::path& version_dir,
                            const std::function<void(const fs::path&, const Record&)>& fn) {
  std::error_code ec;
  for (fs::directory_iterator it(version_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name == version_dir.filename().native() || name.starts_with('.') || is_link(*it)) continue;
    if (const auto record = read_record(it->path())) fn(it->path(), *record);
  }
}

// The latest time the records of the other version folders of a version folder's application
// give; 0 when none does.
std::uint64_t latest_made_beside(const fs::path& version_dir) {
  std::uint64_t latest = 0;
  for_each_record_beside(version_dir, [&](const fs::path&, const Record& record) {
    latest = std::max(latest, nanoseconds(record.made));
  });
  return latest;
}

// Records beside that say the latest time there is are moved back to just before it, so that the
// backup made now, recorded at that time, is after them.
Result<void> make_room_at_latest_time(const fs::path& version_dir) {
  Result<void> result;
  for_each_record_beside(version_dir, [&](const fs::path& other, const Record& record) {
    if (!result || nanoseconds(record.made) != kLatestTime) return;
    const auto move_back = [](std::optional<std::string> current) -> Result<std::string> {
      auto json = current ? nlohmann::json::parse(*current, nullptr, false) : nlohmann::json();
      if (!json.is_object()) return fail("no record");
      json["madeNs"] = kLatestTime - 1;
      return json.dump();
    };
    result = util::update_json_file(other / kRecordName, move_back);
  });
  return result;
}

// Records beside the copy that Loam made the backup now, and the folder that holds the
// application (left out where it cannot be written as a path). The backup made now is the newest
// of its application even where an older record says a later time (made while the clock was
// ahead): it is recorded just after that, or at the latest time there is, before which the
// records that say it are moved.
Result<void> write_record(const fs::path& version_dir, const app::InstalledApp& app) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  nlohmann::json record = nlohmann::json::object();
  const fs::path folder = app.path.parent_path();
  if (folder.is_absolute() && util::is_utf8(folder.native())) record["appFolder"] = folder.native();
  const std::uint64_t made = ns < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ns);
  const std::uint64_t latest = latest_made_beside(version_dir);
  if (latest == kLatestTime) {
    if (auto moved = make_room_at_latest_time(version_dir); !moved) return moved;
  }
  record["madeNs"] = std::max(made, latest == kLatestTime ? kLatestTime : latest + 1);
  auto written = util::write_json_file(version_dir / kRecordName, record.dump());
  std::error_code ec;
  if (!written) fs::remove(util::temporary_sibling(version_dir / kRecordName), ec);
  return written;
}

}  // namespace

Result<fs::path> backup_app(const fs::path& backups_dir, const app::InstalledApp& app) {
  if (!names_one_folder(app.bundle_id)) return fail("can't back up an app whose bundle identifier is " + app.bundle_id);
  const std::string version = file_name_from_url(app.version);
  if (version.empty()) return fail("can't back up an app whose version is " + app.version);
  const fs::path version_dir = backups_dir / app.bundle_id / version;
  const fs::path copy = version_dir / (app.file_name + ".app");

  std::error_code ec;
  // Versions that clean to one folder name ("1.0 (1)", "1.0 [1]") share it: a copy that holds
  // another version, or no whole application, is replaced, never given as this version's.
  const bool there = fs::exists(copy, ec);
  if (there) {
    if (const auto held = whole_copy(copy, app.bundle_id); held && held->version == app.version) {
      // The copy stays as it is; its record says it was made for this update, so it is the
      // newest and kept the full time.
      if (auto recorded = write_record(version_dir, app); !recorded) return fail(std::move(recorded).error());
      return copy;
    }
  }
  fs::create_directories(version_dir, ec);
  if (ec) return fail(util::os_error_text(ec));

  // Copied under a name the listing ignores, then renamed, so a copy cut short is never a backup.
  const fs::path partial = version_dir / ("." + app.file_name + ".app" + std::string(kPartialSuffix));
  fs::remove_all(partial, ec);
  if (!macos::run_ok(std::string(util::tool::cp), {"-cR", app.path.string(), partial.string()})) {
    fs::remove_all(partial, ec);
    if (auto ditto = macos::run_ok(std::string(util::tool::ditto), {app.path.string(), partial.string()}); !ditto) {
      fs::remove_all(partial, ec);
      return fail(ditto.error());
    }
  }
  // The copy reaches the disk before the rename makes it a backup, and its record before it.
  if (auto synced = util::sync_tree(partial); !synced) {
    fs::remove_all(partial, ec);
    return fail(std::move(synced).error());
  }
  if (auto recorded = write_record(version_dir, app); !recorded) {
    fs::remove_all(partial, ec);
    return fail(std::move(recorded).error());
  }
  // The copy of another version goes aside under a partial name first, so a cut never leaves it
  // under this version's name.
  const fs::path replaced = version_dir / ("." + app.file_name + ".app" + std::string(kReplacedSuffix));
  if (there) {
    fs::remove_all(replaced, ec);
    fs::rename(copy, replaced, ec);
  }
  fs::rename(partial, copy, ec);
  if (ec) {
    const auto error = util::os_error_text(ec);
    fs::remove_all(partial, ec);
    if (there) fs::rename(replaced, copy, ec);
    return fail(error);
  }
  if (there) fs::remove_all(replaced, ec);
  if (auto synced = util::sync_folder(version_dir); !synced) return fail(std::move(synced).error());
  return copy;
}

std::vector<Backup> list_backups(const fs::path& backups_dir) {
  std::vector<Backup> result;
  std::error_code ec;
  fs::directory_iterator apps(backups_dir, ec);
  if (ec) return result;
  for (; apps != fs::directory_iterator(); apps.increment(ec)) {
    if (ec) break;
    if (is_link(*apps)) continue;
    const auto bundle_id = util::display(apps->path().filename());
    std::error_code ec2;
    fs::directory_iterator versions(apps->path(), ec2);
    if (ec2) continue;
    std::vector<Listed> listed;
    for (; versions != fs::directory_iterator(); versions.increment(ec2)) {
      if (ec2) break;
      // A hidden name is a version folder being removed (a version's name never starts so).
      if (versions->path().filename().native().starts_with('.') || is_link(*versions)) continue;
      const auto bundle = first_bundle_in(versions->path());
      if (!bundle) continue;
      const auto own = whole_copy(*bundle, bundle_id);
      if (!own) continue;
      struct stat st {};
      if (::stat(versions->path().c_str(), &st) != 0) continue;
      const auto record = read_record(versions->path());
      const timespec made = record ? record->made : st.st_mtim;
      listed.push_back({Backup{bundle_id, own->version, *bundle, false,
                               made.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(made.tv_sec),
                               util::display(versions->path().filename()),
                               record ? record->app_folder : std::nullopt},
                        record.has_value(), made});
    }
    std::stable_sort(listed.begin(), listed.end(), newer);
    if (!listed.empty()) listed.front().backup.newest = true;
    for (auto& l : listed) result.push_back(std::move(l.backup));
  }
  return result;
}

}  // namespace loam_core::update

namespace loam_core::backups {
namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const BackupSummary& s) {
  return {{"totalBytes", s.total_bytes},
          {"deletedAppsBytes", s.deleted_apps_bytes},
          {"count", s.count},
          {"folder", util::display(s.folder)}};
}

std::uint64_t dir_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    total += dir_size(it->path());
  }
  return total;
}

namespace {

std::uint64_t backup_size(const update::Backup& backup) {
  return backup.path.has_parent_path() ? dir_size(backup.path.parent_path()) : 0;
}

// Whether a bundle that did not read as an application may still be one: it is a folder whose
// Info.plist is not there yet or still empty (a copy under way) or cannot be read (no permission,
// an I/O error, something else in its name), or it cannot be looked at, or is gone from the
// folder listed a moment ago (the folder moved away). One whose Info.plist reads is no application.
bool may_be_unread_app(const fs::path& bundle) {
  struct stat st {};
  if (::stat(bundle.c_str(), &st) != 0) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  const auto list = util::read_bounded(bundle / "Contents" / "Info.plist", util::kMaxPlistBytes);
  return !list || list->empty();
}

// What a folder holds directly: the bundle identifiers of its applications, and the names of
// the bundles in it that may be applications but could not be read.
struct FolderApps {
  BundleIds ids;
  std::set<std::string> unread;
};

// None when the folder cannot be listed.
std::optional<FolderApps> apps_in(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  FolderApps apps;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (util::extension(it->path().filename().native()) != "app") continue;
    if (auto app = app::InstalledApp::read(it->path())) {
      apps.ids.insert(std::move(app->bundle_id));
    } else if (may_be_unread_app(it->path())) {
      apps.unread.insert(it->path().filename().native());
    }
  }
  return apps;
}

bool lists(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return !ec;
}

// A root that is not there holds nothing; one that is there (a link to a drive, say) must list.
bool root_read(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return errno == ENOENT;
  return lists(root);
}

}  // namespace

Absent absent_apps(const std::vector<update::Backup>& backups, const BundleIds& installed,
                   const std::vector<fs::path>& roots) {
  std::map<fs::path, std::optional<FolderApps>> contents;
  const auto in = [&](const fs::path& folder) -> const std::optional<FolderApps>& {
    auto it = contents.find(folder);
    if (it == contents.end()) it = contents.emplace(folder, apps_in(folder)).first;
    return it->second;
  };
  std::optional<bool> all_read;
  const auto every_folder_read = [&] {
    if (!all_read) {
      all_read = std::ranges::all_of(roots, root_read) && std::ranges::all_of(backups, [](const update::Backup& b) {
                   return !b.app_folder || lists(*b.app_folder);
                 });
    }
    return *all_read;
  };

  std::map<std::string, std::pair<bool, bool>> seen;  // bundle id: found, out of reach
  for (const auto& b : backups) {
    if (installed.contains(b.bundle_id)) continue;
    auto& [found, unreached] = seen[b.bundle_id];
    if (!b.app_folder) {
      unreached = unreached || !every_folder_read();
    } else if (const auto& apps = in(*b.app_folder); !apps) {
      unreached = true;
    } else if (apps->ids.contains(b.bundle_id)) {
      found = true;
    } else {
      // A bundle of the copy's name that cannot be read may be the application itself.
      unreached = unreached || apps->unread.contains(b.path.filename().native());
    }
  }
  Absent absent;
  for (const auto& [id, state] : seen) {
    if (state.first) {
      absent.found.insert(id);
    } else if (state.second) {
      absent.unreached.insert(id);
    }
  }
  return absent;
}

std::vector<std::size_t> to_prune(const std::vector<std::pair<update::Backup, std::uint64_t>>& sized,
                                  std::uint32_t days, std::uint64_t cap_bytes,
                                  const std::optional<BundleIds>& installed, std::uint64_t now) {
  std::vector<bool> chosen(sized.size(), false);
  const std::uint64_t max_age = static_cast<std::uint64_t>(days) * 86400;
  for (std::size_t i = 0; i < sized.size(); ++i) {
    const auto& b = sized[i].first;
    const bool gone = installed && !installed->contains(b.bundle_id);
    const std::uint64_t age = now > b.made ? now - b.made : 0;
    chosen[i] = gone || (days != 0 && age > max_age);
  }

  if (cap_bytes != 0) {
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < sized.size(); ++i) if (!chosen[i]) rest.push_back(i);
    std::stable_sort(rest.begin(), rest.end(),
                     [&](std::size_t a, std::size_t b) { return sized[a].first.made < sized[b].first.made; });
    std::uint64_t total = 0;
    for (auto i : rest) total += sized[i].second;
    for (auto i : rest) {
      if (total <= cap_bytes) break;
      chosen[i] = true;
      total -= sized[i].second;
    }
  }

  std::vector<std::size_t> result;
  for (std::size_t i = 0; i < chosen.size(); ++i) if (chosen[i]) result.push_back(i);
  return result;
}

namespace {

// Renames a version folder to a free hidden name in its application's folder and flushes that
// folder; the hidden path, or none when it stays (or may be back) under its name after a cut.
std::optional<fs::path> hide_for_removal(const fs::path& version_dir) {
  const fs::path app_dir = version_dir.parent_path();
  for (int n = 1; n <= 1000; ++n) {
    const fs::path hidden = app_dir / (std::string(kRemovingPrefix) + std::to_string(n));
    struct stat st {};
    if (::lstat(hidden.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (::rename(version_dir.c_str(), hidden.c_str()) != 0) {
      if (errno == EEXIST || errno == ENOTEMPTY) continue;
      return std::nullopt;
    }
    // Removed from the disk's listing before any of it goes; else recovery removes it.
    if (!util::sync_folder(app_dir)) return std::nullopt;
    return hidden;
  }
  return std::nullopt;
}

// Whether a copy lacks what every copy of an application has: its Info.plist, or the executable
// that names. A read that fails for another reason tells nothing.
bool cut_short(const fs::path& bundle) {
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::lstat((bundle / "Contents" / "Info.plist").c_str(), &st) != 0) return errno == ENOENT;
  const auto app = app::InstalledApp::read(bundle);
  if (!app || !app->executable) return false;
  return ::lstat((bundle / "Contents" / "MacOS" / *app->executable).c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

void remove_with_empty_parents(const fs::path& bundle_path) {
  if (!bundle_path.has_parent_path() || bundle_path.parent_path() == bundle_path) return;
  const fs::path version_dir = bundle_path.parent_path();
  if (!version_dir.has_parent_path() || version_dir.parent_path() == version_dir) return;
  const auto hidden = hide_for_removal(version_dir);
  if (!hidden) return;
  std::error_code ec;
  fs::remove_all(*hidden, ec);
  ::rmdir(version_dir.parent_path().c_str());  // only succeeds when it is empty now
}

void follow_apps(const fs::path& backups_dir, const std::vector<app::InstalledApp>& found) {
  // By bundle identifier: the folder of the first copy, and the folders of every copy.
  std::map<std::string, std::pair<fs::path, std::set<fs::path>>> folders;
  for (const auto& app : found) {
    auto& [first, all] = folders[app.bundle_id];
    if (all.empty()) first = app.path.parent_path();
    all.insert(app.path.parent_path());
    for (const auto& other : app.other_copies) all.insert(other.parent_path());
  }
  for (const auto& b : update::list_backups(backups_dir)) {
    const auto it = folders.find(b.bundle_id);
    if (it == folders.end()) continue;
    const auto& [first, all] = it->second;
    if ((b.app_folder && all.contains(*b.app_folder)) || !first.is_absolute() || !util::is_utf8(first.native())) {
      continue;
    }
    const fs::path file = b.path.parent_path() / kRecordName;
    (void)util::update_json_file(file, [&](std::optional<std::string> current) -> Result<std::string> {
      auto json = current ? nlohmann::json::parse(*current, nullptr, false) : nlohmann::json();
      if (!json.is_object()) return fail("no record");
      // A record written before the time was kept: the time it was written stays its time.
      if (const auto made = json.find("madeNs"); made == json.end() || !made->is_number_unsigned()) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return fail(util::os_error_text(errno));
        json["madeNs"] = nanoseconds(st.st_mtim);
      }
      json["appFolder"] = first.native();
      return json.dump();
    });
  }
}

std::size_t prune(const fs::path& backups_dir, std::uint32_t days, std::uint32_t cap_gb,
                  const std::optional<BundleIds>& installed, std::uint64_t now) {
  std::vector<std::pair<update::Backup, std::uint64_t>> sized;
  for (auto& b : update::list_backups(backups_dir)) {
    const auto size = backup_size(b);
    sized.emplace_back(std::move(b), size);
  }
  const auto chosen = to_prune(sized, days, static_cast<std::uint64_t>(cap_gb) * 1'000'000'000ULL, installed, now);
  for (auto i : chosen) remove_with_empty_parents(sized[i].first.path);
  return chosen.size();
}

std::size_t delete_backups(const fs::path& backups_dir, const std::optional<BundleIds>& keep) {
  std::size_t removed = 0;
  for (const auto& b : update::list_backups(backups_dir)) {
    if (keep && keep->contains(b.bundle_id)) continue;
    remove_with_empty_parents(b.path);
    ++removed;
  }
  return removed;
}

BackupSummary summary(const fs::path& backups_dir, const BundleIds& installed) {
  BackupSummary s;
  s.folder = backups_dir;
  for (const auto& b : update::list_backups(backups_dir)) {
    const auto size = backup_size(b);
    s.total_bytes += size;
    if (!installed.contains(b.bundle_id)) s.deleted_apps_bytes += size;
    ++s.count;
  }
  return s;
}

void remove_partial_copies(const fs::path& backups_dir) {
  std::error_code ec;
  for (fs::directory_iterator apps(backups_dir, ec), end; !ec && apps != end; apps.increment(ec)) {
    if (is_link(*apps)) continue;
    std::error_code ec2;
    for (fs::directory_iterator versions(apps->path(), ec2); !ec2 && versions != end; versions.increment(ec2)) {
      if (is_link(*versions)) continue;
      std::error_code ec3;
      // A removal cut short: what is left of it goes.
      if (versions->path().filename().native().starts_with(kRemovingPrefix)) {
        fs::remove_all(versions->path(), ec3);
        continue;
      }
      std::vector<fs::path> replaced;
      for (fs::directory_iterator it(versions->path(), ec3); !ec3 && it != end; it.increment(ec3)) {
        const std::string name = it->path().filename().string();
        std::error_code ignored;
        if (!name.starts_with('.') || !name.ends_with(kPartialSuffix)) continue;
        if (name.ends_with(kReplacedSuffix)) {
          replaced.push_back(it->path());
        } else {
          fs::remove_all(it->path(), ignored);
        }
      }
      // A copy of another version set aside whole for this one: it goes back where the new copy
      // never arrived, so a cut loses no backup.
      for (const auto& aside : replaced) {
        std::error_code ignored;
        const std::string name = aside.filename().string();
        if (!first_bundle_in(versions->path())) {
          fs::rename(aside, versions->path() / name.substr(1, name.size() - 1 - kReplacedSuffix.size()), ignored);
        }
        fs::remove_all(aside, ignored);
      }
      // A record cut short while written is no record.
      fs::remove(util::temporary_sibling(versions->path() / kRecordName), ec3);
      // The record alone is no backup.
      const auto bundle = first_bundle_in(versions->path());
      if (!bundle) fs::remove(versions->path() / kRecordName, ec3);
      // Nor what a removal cut short left under the version's name before removals renamed first.
      if (bundle && cut_short(*bundle)) {
        if (const auto hidden = hide_for_removal(versions->path())) fs::remove_all(*hidden, ec3);
        continue;
      }
      ::rmdir(versions->path().c_str());  // only when the copy cut short left it empty
    }
    ::rmdir(apps->path().c_str());
  }
}

}  // namespace loam_core::backups
