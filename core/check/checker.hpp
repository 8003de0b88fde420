#pragma once
// Checks installed applications for updates: asks the sources that apply in a fixed order,
// lets the decision make the report, adds the macOS and vendor-updater notices, and runs whole
// lists on a fixed number of worker threads.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/app.hpp"
#include "core/check/decide.hpp"
#include "core/check/environment.hpp"
#include "core/check/report.hpp"
#include "core/fetch.hpp"
#include "core/fetch/caching_fetch.hpp"
#include "core/sources/homebrew.hpp"
#include "core/util/result.hpp"
#include "core/util/threads.hpp"

namespace loam_core::check {

class Checker {
 public:
  using Clock = fetch::AwakeClock;
  using OptionsFor = std::function<CheckOptions(const app::InstalledApp&)>;
  using OnReport = std::function<void(Report)>;
  using SharedIndex = std::shared_ptr<const sources::homebrew::CaskIndex>;

  // Wraps `fetch` in a cache of the GitHub and App Store answers (an hour). `clock` is the clock
  // of both caches (it stands still while the machine sleeps) and `vendor_paths` where the
  // vendor updaters live, and `start_thread` starts the workers; tests pass their own.
  Checker(std::unique_ptr<fetch::Fetch> fetch, Environment environment,
          Clock clock = fetch::awake_time,
          VendorPaths vendor_paths = {},
          util::StartThread start_thread = util::start_thread);

  // Replaces the environment; checks already running keep the one they took.
  void refresh(Environment environment);

  // Checks one application. Never fails: every problem is a source error in the report.
  Report check_with(const app::InstalledApp& app, const CheckOptions& options);

  // Checks every application once on max(workers, 1) threads and hands each report to
  // `on_report` as its check finishes. Both callbacks are called from the workers concurrently.
  // Afterwards the fetcher's idle connections are closed. Fewer workers share the list when the
  // system gives fewer threads; with none, no application is checked and the error says why.
  Result<void> check_all(std::span<const app::InstalledApp> apps, const OptionsFor& options_for,
                 std::size_t workers, const OnReport& on_report);

 private:
  struct CaskEntry {
    std::chrono::nanoseconds fetched;
    Result<SharedIndex> result;
  };

  std::shared_ptr<const Environment> current_environment() const;
  // The cask index of this hour, shared, or the error of its download or parse.
  Result<SharedIndex> cask_index();

  VendorPaths vendor_paths_;
  util::StartThread start_thread_;
  Clock clock_;
  std::unique_ptr<fetch::Fetch> fetch_;
  mutable std::mutex environment_lock_;
  std::shared_ptr<const Environment> environment_;
  std::mutex cask_lock_;
  std::optional<CaskEntry> cask_cache_;
};

}  // namespace loam_core::check
