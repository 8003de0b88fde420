/*
 * Scans the kernel's per-process counters as pairs of key and number, answering zero if the wanted
 * key never turns up.
 */
#include "core/testing/bytes_read.hpp"

#include <fstream>
#include <string>

namespace loam_core::testing {

std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

}  // namespace loam_core::testing
