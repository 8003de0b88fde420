/*
 * Turns one installed application into a report by asking the update sources that apply to it, and
 * spreads a whole list over worker threads. Each source adds either a finding or an error, so one
 * failed source does not stop the others; `decide` then weighs what was gathered, and the macOS
 * and vendor notices are applied to its result. Workers share the caching fetcher, the environment
 * snapshot and the cask index, the last two each behind its own mutex.
 */
#include "core/check/checker.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "core/check/decide.hpp"
#include "core/sources/appstore.hpp"
#include "core/sources/electron.hpp"
#include "core/sources/github.hpp"
#include "core/sources/sparkle.hpp"
#include "core/version.hpp"

namespace loam_core::check {
namespace {

using sources::Finding;
using sources::Source;
namespace homebrew = sources::homebrew;

// Age limit for both the fetch cache and the cask index. The index test is strict: at 3599 seconds
// it is reused, at 3600 it is downloaded again.
constexpr auto kMaxAge = std::chrono::seconds(3600);
const std::string kCaskIndexUrl = std::string("https://") + LOAM_HOMEBREW_HOST + "/api/cask.json";

// Files a source's answer: a finding, nothing, or an error.
void collect(Source source, Result<std::optional<Finding>> answer, std::vector<Finding>& findings,
             std::vector<SourceError>& errors) {
  // Two layers are unwrapped: a failed Result is an error, while a successful but empty optional
  // adds nothing to either list.
  if (!answer) {
    errors.push_back({source, std::move(answer.error())});
  } else if (*answer) {
    findings.push_back(std::move(**answer));
  }
}

Result<std::optional<Finding>> ask_sparkle(const app::InstalledApp& app, const std::string& feed,
                                           fetch::Fetch& fetch, const CheckOptions& options,
                                           const Environment& env) {
  auto text = fetch.get(feed);
  if (!text) return fail(std::move(text.error()));
  auto items = sources::sparkle::parse(*text);
  if (!items) return fail(std::move(items.error()));
  const sources::sparkle::Filter filter{options.pin, env.macos, options.beta};
  const auto* item = sources::sparkle::newest(*items, filter);
  // A feed without an item that passes the filter is a normal empty answer, so it does not show up
  // as a source error.
  if (item == nullptr) return std::optional<Finding>();
  return sources::sparkle::finding(app, *item);
}

Result<Checker::SharedIndex> download_index(fetch::Fetch& fetch) {
  auto text = fetch.get(kCaskIndexUrl);
  if (!text) return fail(std::move(text.error()));
  auto index = homebrew::CaskIndex::parse(*text);
  if (!index) return fail(std::move(index.error()));
  return std::make_shared<const homebrew::CaskIndex>(std::move(*index));
}

bool from_own_feed(const Finding& f) { return f.source == Source::sparkle || f.source == Source::electron; }

}  // namespace

// Members are initialised in the order the class declares them, so `clock_` must stay declared
// before `fetch_`, which copies it. An empty `start_thread` falls back to the default one.
Checker::Checker(std::unique_ptr<fetch::Fetch> fetch, Environment environment, Clock clock,
                 VendorPaths vendor_paths, util::StartThread start_thread)
    : vendor_paths_(std::move(vendor_paths)),
      start_thread_(start_thread ? std::move(start_thread) : util::StartThread(util::start_thread)),
      clock_(std::move(clock)),
      fetch_(std::make_unique<fetch::CachingFetch>(std::move(fetch), kMaxAge, clock_)),
      environment_(std::make_shared<const Environment>(std::move(environment))) {}

void Checker::refresh(Environment environment) {
  auto fresh = std::make_shared<const Environment>(std::move(environment));
  // Declared after `fresh`, so the lock is released first; the old environment, swapped into
  // `fresh`, is let go outside the lock.
  std::lock_guard lock(environment_lock_);
  environment_.swap(fresh);
}

std::shared_ptr<const Environment> Checker::current_environment() const {
  std::lock_guard lock(environment_lock_);
  return environment_;
}

Result<Checker::SharedIndex> Checker::cask_index() {
  // Held through the download and the parse, so concurrent checks wait for one download.
  std::lock_guard lock(cask_lock_);
  // The cached result may be an error, which is also kept for the hour, so a failed download is
  // not repeated by every application.
  if (cask_cache_ && clock_() - cask_cache_->fetched < kMaxAge) return cask_cache_->result;
  auto result = download_index(*fetch_);
  cask_cache_ = CaskEntry{clock_(), result};
  return result;
}

Report Checker::check_with(const app::InstalledApp& app, const CheckOptions& options) {
  // Holding the shared pointer keeps this snapshot alive and unchanged even if `refresh` swaps in
  // another during the check.
  const auto env_ref = current_environment();
  const Environment& env = *env_ref;

  if (app.setapp) {
    Report report = decide(app, {}, {}, std::nullopt);
    report.notice = notice::Setapp{};
    return report;
  }

  std::vector<Finding> findings;
  std::vector<SourceError> errors;
  std::optional<std::string> cask_token;

  if (app.from_app_store) {
    collect(Source::appStore, sources::appstore::check(app, env.storefronts, *fetch_), findings, errors);
  } else {
    if (app.sparkle_feed) {
      collect(Source::sparkle, ask_sparkle(app, *app.sparkle_feed, *fetch_, options, env), findings, errors);
    }
    if (app.electron_feed) {
      collect(Source::electron, sources::electron::check(app, *app.electron_feed, *fetch_), findings, errors);
    }

    const homebrew::Cask* cask = nullptr;  // points into `index`, alive to the end of the check
    auto index = cask_index();
    if (!index) {
      errors.push_back({Source::homebrew, std::move(index.error())});
    } else if ((cask = (*index)->find(app, env.casks))) {
      // The token is passed on only if it is also in `env.casks`; a cask can be matched without
      // that.
      if (env.casks.contains(cask->token)) cask_token = cask->token;
      if (auto finding = homebrew::finding_for(app, *cask, env.arch)) findings.push_back(std::move(*finding));
    }

    // GitHub is asked only when neither Sparkle nor Electron gave a finding, which includes a feed
    // that failed. A Homebrew finding does not prevent it.
    if (std::none_of(findings.begin(), findings.end(), from_own_feed)) {
      std::optional<sources::github::Repo> repo;
      if (cask && cask->url) repo = sources::github::repo_from_url(*cask->url);
      // The cask URL takes precedence; the feed address is tried only if that gave no repository.
      if (!repo && app.sparkle_feed) repo = sources::github::repo_from_url(*app.sparkle_feed);
      if (repo) {
        collect(Source::github, sources::github::check(app, repo->owner, repo->name, *fetch_, env.arch),
                findings, errors);
      }
    }
  }

  Report report = decide(app, std::move(findings), std::move(errors), std::move(cask_token));
  if (report.status != Status::updateAvailable || !report.best) return report;

  const auto& minimum = report.best->minimum_os;
  // With a minimum of 14.0 on macOS 13.6 the comparison is positive and the install is withdrawn;
  // equal versions pass. An unknown system version skips the test.
  if (minimum && env.macos && version::compare(*minimum, *env.macos) > 0) {
    report.notice = notice::NeedsMacOs{*minimum};
    report.install = install::None{};
  }
  // Skipped once a notice is set, so a vendor install cannot replace the `None` chosen for a too
  // old macOS.
  if (!report.notice && !app.from_app_store) {
    if (auto vendor = vendor_updater(app, vendor_paths_)) {
      report.notice = notice::Vendor{vendor->name};
      report.install = install::Vendor{vendor->name, vendor->path};
    }
  }
  return report;
}

Result<void> Checker::check_all(std::span<const app::InstalledApp> apps, const OptionsFor& options_for,
                                std::size_t workers, const OnReport& on_report) {
  // A stale index is downloaded once, before any worker needs it.
  (void)cask_index();

  std::atomic<std::size_t> next{0};
  auto worker_loop = [&] {
    // Each `fetch_add` claims a distinct index. With 3 applications and 2 workers, 0, 1 and 2 are
    // checked, then the workers draw 3 and 4 and stop.
    for (std::size_t i = next.fetch_add(1); i < apps.size(); i = next.fetch_add(1)) {
      const auto& app = apps[i];
      on_report(check_with(app, options_for(app)));
    }
  };
  std::vector<std::thread> threads;
  const std::size_t count = std::max<std::size_t>(workers, 1);
  // Reserving first means `push_back` does not reallocate, and so cannot throw while a started
  // thread is still unjoined.
  threads.reserve(count);
  Result<void> started;
  try {
    for (std::size_t t = 0; t < count; ++t) threads.push_back(start_thread_(worker_loop));
  } catch (const std::system_error& error) {
    // The workers already running take the whole list.
    if (threads.empty()) started = fail(util::no_thread(error));
  }
  // The loop captures locals by reference, so every worker must end before this function returns.
  for (auto& thread : threads) thread.join();
  // Until the next full check the servers drop these connections; close them first.
  fetch_->close_idle_connections();
  return started;
}

}  // namespace loam_core::check
