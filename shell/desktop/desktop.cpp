/*
 * Puts the name in unchanged: "nope" gives "Command nope not found".
 */
#include "shell/desktop/desktop.hpp"

namespace loam_lib {

std::string command_not_found(const std::string& name) {
  return "Command " + name + " not found";
}

}  // namespace loam_lib
