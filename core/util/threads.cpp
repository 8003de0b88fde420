#include "core/util/threads.hpp"

namespace loam_core::util {

std::thread start_thread(std::function<void()> work) { return std::thread(std::move(work)); }

std::string no_thread(const std::system_error& error) {
  return std::string("Loam couldn't start a thread: ") + error.code().message();
}

}  // namespace loam_core::util
