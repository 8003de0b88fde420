/*
 * Polls a path in a busy loop on its own thread until stop() raises the shared flag and joins.
 */
#include "core/testing/path_watcher.hpp"

#include <utility>

namespace loam_core::testing {

// thread_ is the last member, so the flag and counters are initialised before the loop reads them.
PathWatcher::PathWatcher(std::filesystem::path path)
    : thread_([this, path = std::move(path)] {
        while (!done_) {
          std::error_code ec;
          if (!std::filesystem::exists(path, ec)) ++missing_;
          ++looks_;
        }
      }) {}

PathWatcher::~PathWatcher() { stop(); }

void PathWatcher::stop() {
  done_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace loam_core::testing
