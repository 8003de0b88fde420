#include "core/util/tools.hpp"

#include <map>
#include <mutex>

namespace loam_core::util {
namespace {

std::mutex overrides_lock;

std::map<std::string, std::string, std::less<>>& overrides() {
  static std::map<std::string, std::string, std::less<>> table;
  return table;
}

}  // namespace

std::string tool_path(std::string_view macos_path) {
  std::lock_guard lock(overrides_lock);
  const auto& table = overrides();
  if (auto it = table.find(macos_path); it != table.end()) return it->second;
  return std::string(macos_path);
}

void set_tool_override(std::string_view macos_path, std::string target) {
  std::lock_guard lock(overrides_lock);
  if (target.empty()) {
    if (auto it = overrides().find(macos_path); it != overrides().end()) overrides().erase(it);
  } else {
    overrides().insert_or_assign(std::string(macos_path), std::move(target));
  }
}

void clear_tool_overrides() {
  std::lock_guard lock(overrides_lock);
  overrides().clear();
}

}  // namespace loam_core::util
