#pragma once
// The bytes the calling thread allocates with `new` while a count is open, for tests that bound
// what one piece of work builds. Linking this replaces the program's operator new and delete
// with ones that count and then call malloc and free; under a sanitizer, whose allocator must
// stay, nothing is counted.
//
//   ThreadAllocations count;
//   work();
//   EXPECT_LT(count.bytes(), limit);
#include <cstddef>

namespace loam_lib::testing {

class ThreadAllocations {
 public:
  ThreadAllocations();  // counts from now, on this thread
  ~ThreadAllocations();
  ThreadAllocations(const ThreadAllocations&) = delete;
  ThreadAllocations& operator=(const ThreadAllocations&) = delete;

  std::size_t bytes() const;
  // False where allocations cannot be counted (a sanitizer's build).
  static bool available();
};

}  // namespace loam_lib::testing
