#pragma once
// This process's own TCP sockets, as the kernel lists them.
#include <cstddef>

namespace loam_core::testing {

// How many of this process's TCP sockets are half-closed: the peer has closed its side and this
// process has not closed its own (CLOSE-WAIT).
std::size_t half_closed_sockets();

}  // namespace loam_core::testing
