#pragma once
// One lock for everything that empties, writes or replaces the installer's folders and the
// installed bundles: update runs, roll-backs, the preparation of Loam's own update and the
// recovery at start-up each hold it from start to end, so none removes or replaces what another
// is using. It holds across processes: beside the mutex of this process it takes an advisory
// lock on a file in Loam's support folder, and every program started while it is held (the
// scripts that move bundles, the copies and unpacking) keeps that lock's descriptor, so a second
// Loam waits for whatever the first one left running. Programs that may outlive the work (the
// applications Loam opens, Homebrew) never keep it. A lock file deleted while it is held is
// noticed by whoever waited for it, who then locks the one at the path. A lock file that cannot
// be held (a link, a folder, replaced at every look) is an error, so no work runs unlocked.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.hpp"

namespace loam_core::update {

// The process-wide mutex behind InstallerLock.
inline std::mutex& installer_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Counts every taking and giving back of InstallerLock: odd while a holder works.
inline std::atomic<std::uint64_t>& installer_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

// Whether no installer work was under way at any moment between two readings of the generation.
inline bool installer_idle_between(std::uint64_t before, std::uint64_t after) {
  return before % 2 == 0 && before == after;
}

// The lock file for a staging folder (or the self-update folder beside it): "installer.lock" in
// Loam's support folder, beside the notes; beside the folder when it is outside a home's caches.
std::filesystem::path installer_lock_file(const std::filesystem::path& staging);

// What an install, a roll-back or Loam's own update says when the lock file cannot be held.
inline constexpr std::string_view kCannotLock = "Loam can't lock its installer: ";

// Holds the installer's lock for its scope; waits while another holder works.
//
//   const auto lock = InstallerLock::take(updater.staging);
//   if (!lock) return fail(lock.error());
//   macos::run_ok(sh, {script});  // the script holds the lock until it ends
class InstallerLock {
 public:
  // This process's holders only (tests that keep the installer busy without a caches folder).
  InstallerLock();
  // Also the lock file of `staging`, waiting for other processes and the scripts they started.
  // When the file cannot be held, only this process's lock is held and `failure` says why;
  // work that must not run so takes the lock through `take`.
  explicit InstallerLock(const std::filesystem::path& staging);
  ~InstallerLock();
  InstallerLock(const InstallerLock&) = delete;
  InstallerLock& operator=(const InstallerLock&) = delete;

  // Both locks, waiting for them; kCannotLock with the reason when the file cannot be held.
  static Result<std::unique_ptr<InstallerLock>> take(const std::filesystem::path& staging);

  // Takes both locks without waiting; none while anyone holds either, or when the file cannot
  // be held.
  static std::unique_ptr<InstallerLock> try_take(const std::filesystem::path& staging);

  // As try_take, but a lock file that cannot be held is kCannotLock with the reason; none only
  // while another holds a lock.
  static Result<std::unique_ptr<InstallerLock>> try_take_or_fail(const std::filesystem::path& staging);

  // Leaves the lock file's lock held by this process until it ends (this process's mutex is still
  // given back at the end of the scope): for work that is done but whose leftovers this process
  // still uses.
  void hold_until_exit() { fd_ = -1; }

 private:
  struct NoWait {};
  InstallerLock(const std::filesystem::path& staging, NoWait);

  std::unique_lock<std::mutex> lock_;
  int fd_ = -1;
  std::optional<std::string> failure_;
};

}  // namespace loam_core::update
