// Electron update feed answers (latest-mac.yml).
#include "core/sources/electron.hpp"
#include "fuzz/common.hpp"

// The feed address and installed application are fixed, so the input bytes are all that varies
// between runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)loam_core::sources::electron::parse(loam_fuzz::text_of(data, size), "https://updates.example.test/mac",
                                            loam_fuzz::installed_app());
  return 0;
}
