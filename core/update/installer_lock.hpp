#pragma once
// One lock for everything that empties, writes or replaces the installer's folders and the
// installed bundles: update runs, roll-backs and the preparation of Loam's own update each hold
// it from start to end, so none removes or replaces what another is using.
#include <atomic>
#include <cstdint>
#include <mutex>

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

// Holds the installer's lock for its scope; waits while another holder works.
class InstallerLock {
 public:
  InstallerLock() : lock_(installer_mutex()) { ++installer_generation(); }
  ~InstallerLock() { ++installer_generation(); }
  InstallerLock(const InstallerLock&) = delete;
  InstallerLock& operator=(const InstallerLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

}  // namespace loam_core::update
