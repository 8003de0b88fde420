/*
 * Numbers updates as they finish, so a check can compare its mark with them.
 */
#include "shell/finished_updates.hpp"

#include <utility>

namespace loam_lib {

void FinishedUpdates::record(std::string id, InstalledNow now) {
  finished_.insert_or_assign(std::move(id), Finished{++serial_, std::move(now)});
}

void FinishedUpdates::forget(std::string_view id) {
  if (const auto it = finished_.find(id); it != finished_.end()) finished_.erase(it);
}

// With mark 1, serial 2 counts but serial 1 doesn't. The pointer refers into the map, so use it
// under the reports' lock.
const InstalledNow* FinishedUpdates::since(std::string_view id, std::uint64_t mark) const {
  const auto it = finished_.find(id);
  return it != finished_.end() && it->second.serial > mark ? &it->second.now : nullptr;
}

}  // namespace loam_lib
