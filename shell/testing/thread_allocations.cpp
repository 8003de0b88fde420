/*
 * Counts the sizes asked of the replaced operator new in a per-thread total while that thread's
 * flag is set; frees are not subtracted, and each new count restarts the total at zero.
 */
#include "shell/testing/thread_allocations.hpp"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LOAM_COUNT_ALLOCATIONS 0
#else
#define LOAM_COUNT_ALLOCATIONS 1
#endif

namespace {

constinit thread_local bool counting = false;
constinit thread_local std::size_t counted = 0;

}  // namespace

#if LOAM_COUNT_ALLOCATIONS
void* operator new(std::size_t size) {
  if (counting) counted += size;
  // malloc(0) may return null without having failed, so an empty request asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace loam_lib::testing {

ThreadAllocations::ThreadAllocations() {
  counted = 0;
  counting = true;
}

ThreadAllocations::~ThreadAllocations() { counting = false; }

std::size_t ThreadAllocations::bytes() const { return counted; }

bool ThreadAllocations::available() { return LOAM_COUNT_ALLOCATIONS != 0; }

}  // namespace loam_lib::testing
