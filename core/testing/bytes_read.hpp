#pragma once
// How many bytes this process has read so far, to show that a reader stays within its bounds.
#include <cstdint>

namespace loam_core::testing {

// The bytes all read calls of this process have returned so far ("rchar" of /proc/self/io),
// including the small read of that file itself.
std::uint64_t bytes_read_so_far();

}  // namespace loam_core::testing
