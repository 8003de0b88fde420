#pragma once
// A system whose threads run out: thread starts that fail as std::thread's does when the user's
// threads are all taken, and the words a piece of work then fails with.
#include <atomic>

#include "core/util/threads.hpp"

namespace loam_core::testing {

inline constexpr const char* kNoThread = "Loam couldn't start a thread: Resource temporarily unavailable";

// Starts threads while `allowed` holds; otherwise throws std::system_error (EAGAIN).
util::StartThread starting_while(const std::atomic<bool>& allowed);

}  // namespace loam_core::testing
