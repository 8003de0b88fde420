// Release notes (HTML) to plain text.
#include "core/notes.hpp"
#include "fuzz/common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)loam_core::notes::to_text(loam_fuzz::text_of(data, size));
  return 0;
}
