#pragma once
// One lock for everything that empties, writes or replaces the installer's folders and the
// installed bundles: update runs, roll-backs and the preparation of Loam's own update each hold
// it from start to end, so none removes or replaces what another is using.
#include <mutex>

namespace loam_core::update {

// The process-wide mutex behind InstallerLock.
inline std::mutex& installer_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Holds the installer's lock for its scope; waits while another holder works.
class InstallerLock {
 public:
  InstallerLock() : lock_(installer_mutex()) {}
  InstallerLock(const InstallerLock&) = delete;
  InstallerLock& operator=(const InstallerLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

}  // namespace loam_core::update
