#include "core/scan.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/util/paths.hpp"
#include "core/util/text.hpp"
#include "core/version.hpp"

namespace loam_core::scan {
namespace {

namespace fs = std::filesystem;
using app::InstalledApp;

// Bundles read, in the order of their real paths (component by component), each path once.
using Found = std::vector<InstalledApp>;

// Bundles sit in a root, one or two folders down.
constexpr int kMaxDescent = 1;

// Bundles are read by up to this many threads, each given at least kBundlesPerReader of them.
constexpr std::size_t kMaxReaders = 8;
constexpr std::size_t kBundlesPerReader = 32;

// The bundle paths a walk finds, in walk order, each once.
struct Bundles {
  std::vector<fs::path> paths;
  std::unordered_set<std::string> seen;

  void add(fs::path path) {
    if (seen.insert(path.native()).second) paths.push_back(std::move(path));
  }
};

std::optional<fs::path> real_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Walks one folder, collecting bundle paths in walk order. `real_folder` is its real path when
// known: entries that are not symbolic links then need no resolving of their own.
void scan_dir(const fs::path& folder, const std::optional<fs::path>& real_folder, int depth, Bundles& bundles) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    if (!entry.is_directory(type_ec) || type_ec) continue;  // follows links
    std::error_code link_ec;
    const bool link = entry.is_symlink(link_ec);  // the entry itself
    const bool plain = !link && !link_ec;
    const std::string name = entry.path().filename().native();
    if (util::extension(name) == "app") {
      bundles.add(plain && real_folder ? *real_folder / name : real_path(entry.path()).value_or(entry.path()));
      continue;  // never inside a bundle
    }
    if (depth > kMaxDescent || name.starts_with('.') || link) continue;
    scan_dir(entry.path(), plain && real_folder ? std::optional(*real_folder / name) : std::nullopt, depth + 1,
             bundles);
  }
}

// A path's place in path order as text compared byte by byte: "/" made the lowest byte. Only for
// absolute paths without empty components (the scan's real paths), where that is the component
// order; none for others.
std::optional<std::string> order_key(const std::string& path) {
  if (!path.starts_with('/') || path.find("//") != std::string::npos || (path.size() > 1 && path.ends_with('/')))
    return std::nullopt;
  std::string key = path;
  std::replace(key.begin(), key.end(), '/', '\0');
  return key;
}

// The bundles that were read, in path order; of a path met twice, the first reading that worked.
// Keys made once spare splitting paths into components at every comparison.
Found in_path_order(const std::vector<fs::path>& paths, std::vector<std::optional<InstalledApp>>& apps) {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& path : paths) {
    auto key = order_key(path.native());
    if (!key) {
      keys.clear();  // every path compared as std::filesystem compares them
      break;
    }
    keys.push_back(std::move(*key));
  }
  const auto less = [&](std::size_t a, std::size_t b) {
    return keys.empty() ? paths[a].compare(paths[b]) < 0 : keys[a] < keys[b];
  };
  std::vector<std::size_t> order(paths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), less);
  Found found;
  found.reserve(paths.size());
  std::optional<std::size_t> last;
  for (const std::size_t i : order) {
    if (!apps[i] || (last && !less(*last, i))) continue;  // unreadable, or the path kept already
    found.push_back(std::move(*apps[i]));
    last = i;
  }
  return found;
}

// Reads the bundles, several at a time: reading a bundle is mostly calls into the system, one file
// after another.
Found read_bundles(const std::vector<fs::path>& paths) {
  std::vector<std::optional<InstalledApp>> apps(paths.size());
  std::atomic<std::size_t> next = 0;
  const auto work = [&] {
    for (std::size_t i; (i = next++) < paths.size();) apps[i] = InstalledApp::read(paths[i]);
  };
  {
    struct Helpers {
      std::vector<std::thread> threads;
      ~Helpers() {
        for (auto& thread : threads) thread.join();
      }
    } helpers;
    const std::size_t count = std::min<std::size_t>(kMaxReaders - 1, paths.size() / kBundlesPerReader);
    try {
      for (std::size_t i = 0; i < count; ++i) helpers.threads.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer helpers, or none: this thread reads what is left.
    }
    work();
  }  // the helpers are joined here
  return in_path_order(paths, apps);
}

// The index of the first root the path lies under, component by component; roots.size() for none.
std::size_t root_index(const fs::path& path, const std::vector<fs::path>& roots) {
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const auto stop = std::mismatch(roots[i].begin(), roots[i].end(), path.begin(), path.end()).first;
    if (stop == roots[i].end()) return i;
  }
  return roots.size();
}

std::size_t component_count(const fs::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// Which copy of one application is the one to keep: newer version, then earlier root, then
// fewer path components.
bool copy_order(const InstalledApp& a, const InstalledApp& b, const std::vector<fs::path>& roots) {
  const auto by_version = version::compare(a.version, b.version);
  if (by_version != 0) return by_version > 0;
  const auto root_a = root_index(a.path, roots);
  const auto root_b = root_index(b.path, roots);
  if (root_a != root_b) return root_a < root_b;
  return component_count(a.path) < component_count(b.path);
}

// Keeps the first copy of each group in copy order, the others become its other copies.
std::vector<InstalledApp> merge_copies(std::map<std::string, std::vector<InstalledApp>> groups,
                                       const std::vector<fs::path>& roots) {
  std::vector<InstalledApp> out;
  out.reserve(groups.size());
  for (auto& [id, copies] : groups) {
    std::stable_sort(copies.begin(), copies.end(),
                     [&](const InstalledApp& a, const InstalledApp& b) { return copy_order(a, b, roots); });
    InstalledApp kept = std::move(copies.front());
    kept.other_copies.clear();
    for (std::size_t i = 1; i < copies.size(); ++i) kept.other_copies.push_back(copies[i].path);
    out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace

std::vector<fs::path> default_roots(const std::optional<fs::path>& home) {
  std::vector<fs::path> roots{"/Applications"};
  if (home) roots.push_back(*home / "Applications");
  return roots;
}

std::vector<fs::path> default_roots() { return default_roots(util::home_dir()); }

std::vector<InstalledApp> scan(const std::vector<fs::path>& roots) {
  Bundles bundles;
  std::vector<fs::path> resolved;
  resolved.reserve(roots.size());
  for (const auto& root : roots) {
    const auto real = real_path(root);
    scan_dir(root, real, 0, bundles);
    resolved.push_back(real.value_or(root));
  }
  Found found = read_bundles(bundles.paths);

  std::map<std::string, std::vector<InstalledApp>> groups;
  for (auto& app : found) {
    if (app.bundle_id.starts_with("com.apple.") && !app.from_app_store) continue;
    groups[app.bundle_id].push_back(std::move(app));
  }
  auto apps = merge_copies(std::move(groups), resolved);

  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(apps.size());
  for (std::size_t i = 0; i < apps.size(); ++i) keys.emplace_back(util::lower_case(apps[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<InstalledApp> sorted;
  sorted.reserve(apps.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(apps[i]));
  return sorted;
}

}  // namespace loam_core::scan
