/*
 * Builds a thread starter gated by a flag, which it holds by reference and reads at each start, so
 * the flag must outlive it.
 */
#include "core/testing/thread_starts.hpp"

#include <system_error>
#include <thread>

namespace loam_core::testing {

util::StartThread starting_while(const std::atomic<bool>& allowed) {
  return [&allowed](std::function<void()> work) {
    if (!allowed.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(work));
  };
}

}  // namespace loam_core::testing
