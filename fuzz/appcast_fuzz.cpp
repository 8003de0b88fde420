// Sparkle appcasts.
#include "core/sources/sparkle.hpp"
#include "fuzz/common.hpp"

// The result is dropped; the target only demands that parsing returns.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)loam_core::sources::sparkle::parse(loam_fuzz::text_of(data, size));
  return 0;
}
