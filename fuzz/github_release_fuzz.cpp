// GitHub's latest-release answers.
#include "core/sources/github.hpp"
#include "fuzz/common.hpp"

// Source, architecture and installed application stay fixed, so a failing input can be replayed
// from its bytes alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace loam_core;
  (void)sources::github::parse_for(loam_fuzz::text_of(data, size), loam_fuzz::installed_app(),
                                   sources::Source::github, arch::Arch::arm64);
  return 0;
}
