#pragma once
// Starting threads where the system may have none to give: the start that tests replace, and the
// words a piece of work fails with when it cannot have one.
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace loam_core::util {

// Starts a thread running `work`; throws std::system_error when the system has no thread to give.
using StartThread = std::function<std::thread(std::function<void()> work)>;

// std::thread's own start.
std::thread start_thread(std::function<void()> work);

// "Loam couldn't start a thread: " followed by the system's reason.
std::string no_thread(const std::system_error& error);

}  // namespace loam_core::util
