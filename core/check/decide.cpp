/*
 * Turns the findings and errors for one application into a Report, and names the vendor updater
 * responsible for an application. decide sorts the findings, has choose_best pick one, and derives
 * route, status and major flag from it; with no findings, the errors alone tell failed from
 * unsupported. vendor_updater is separate: decide does not call it, and it is the one part that
 * looks at the file system.
 */
#include "core/check/decide.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/version.hpp"

namespace loam_core::check {
namespace {

// Ties are broken by rank; the best finding comes from the lowest group present.
int rank(Source source) {
  switch (source) {
    case Source::sparkle:
    case Source::electron: return 0;
    case Source::appStore: return 1;
    case Source::github: return 2;
    case Source::homebrew: return 3;
  }
  return 3;
}

// A lower group wins whatever the versions say: GitHub's 2.0 is chosen over Homebrew's 3.0.
int group(Source source) {
  switch (source) {
    case Source::sparkle:
    case Source::electron:
    case Source::appStore: return 0;
    case Source::github: return 1;
    case Source::homebrew: return 2;
  }
  return 2;
}

// Needs at least one finding. The result refers into the given vector.
const Finding& choose_best(const std::vector<Finding>& sorted) {
  int decisive = group(sorted.front().source);
  for (const auto& f : sorted) decisive = std::min(decisive, group(f.source));
  const Finding* best = nullptr;
  for (const auto& p : sorted) {
    if (group(p.source) != decisive) continue;
    if (best == nullptr) {
      best = &p;
      continue;
    }
    if (best->is_update != p.is_update) {
      if (p.is_update) best = &p;
      continue;
    }
    const auto order = version::compare(best->version, p.version);
    // With sorted input the ranks can only be equal here, so at equal versions the later of
    // Sparkle and Electron wins, while Sparkle keeps its place against the App Store.
    if (order < 0 || (order == 0 && rank(p.source) <= rank(best->source))) best = &p;
  }
  return *best;
}

Install install_route(const app::InstalledApp& app, const std::vector<Finding>& findings, const Finding& best,
                      const std::optional<std::string>& homebrew_cask) {
  if (app.from_app_store) {
    if (best.page_url) return install::AppStore{*best.page_url};
    return install::None{};
  }
  if (homebrew_cask) {
    // A cask at 1.9 cannot deliver a best version of 2.0, so the later routes are tried instead.
    const bool cask_is_current = std::any_of(findings.begin(), findings.end(), [&](const Finding& f) {
      return f.source == Source::homebrew && version::compare(f.version, best.version) >= 0;
    });
    if (cask_is_current) return install::Homebrew{*homebrew_cask};
  }
  // A Sparkle update from a plain-HTTP feed is installed here only when it can be verified.
  if (best.source == Source::sparkle && app.sparkle_feed && app.sparkle_feed->starts_with("http://") &&
      !(best.signature && app.sparkle_key)) {
    return install::OpenApp{};
  }
  if (best.download_url &&
      (best.source == Source::sparkle || best.source == Source::electron || best.source == Source::github)) {
    return install::Download{*best.download_url};
  }
  if (!app.sparkle_feed && !app.electron_feed) {
    if (best.source == Source::homebrew && best.download_url) return install::Download{*best.download_url};
    if (best.page_url) return install::Website{*best.page_url};
    return install::OpenApp{};
  }
  return install::OpenApp{};
}

bool crosses_major(const std::string& installed, const std::string& offered) {
  const auto old_major = version::major(installed);
  const auto new_major = version::major(offered);
  // 49 to 50 counts as major, 50 to 51 does not. A version without a readable major never counts.
  return old_major && new_major && *old_major < 50 && *old_major < *new_major;
}

bool exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Report decide(const app::InstalledApp& app, std::vector<Finding> findings, std::vector<SourceError> errors,
              std::optional<std::string> homebrew_cask) {
  // Must be stable: the tie between Sparkle and Electron depends on the order in which they were
  // given.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& b) { return rank(a.source) < rank(b.source); });
  Report report;
  report.id = app.id();
  report.app = app;
  if (findings.empty()) {
    report.status = errors.empty() ? Status::unsupported : Status::failed;
    report.install = install::None{};
  } else {
    // Refers into findings, so it has to be copied into the report before findings is moved away
    // below.
    const Finding& best = choose_best(findings);
    report.install = install_route(app, findings, best, homebrew_cask);
    report.status = best.is_update ? Status::updateAvailable : Status::upToDate;
    report.major = best.is_update && crosses_major(app.version, best.version);
    report.best = best;
  }
  report.findings = std::move(findings);
  report.errors = std::move(errors);
  report.homebrew_cask = std::move(homebrew_cask);
  return report;
}

std::optional<VendorUpdater> vendor_updater(const app::InstalledApp& app, const VendorPaths& paths) {
  const std::string& id = app.bundle_id;
  std::optional<VendorUpdater> row;
  // The comparison is case-sensitive.
  if (id.starts_with("com.adobe.") && !id.starts_with("com.adobe.acc")) {
    row = VendorUpdater{"Adobe Creative Cloud", paths.adobe};
  } else if (id.starts_with("com.microsoft.")) {
    // Only Microsoft's store applications are exempt; Adobe's are not.
    if (app.from_app_store) return std::nullopt;
    row = VendorUpdater{"Microsoft AutoUpdate", paths.microsoft};
  }
  if (row && !exists(row->path)) return std::nullopt;
  return row;
}

}  // namespace loam_core::check
