// settings.json, read as Loam reads it at start.
#include "core/settings.hpp"
#include "fuzz/common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = loam_fuzz::text_of(data, size);
  // Text that does not parse skips this direct read, but it is still written out and loaded below
  // through the file path.
  if (const auto value = loam_core::settings::json::parse(text)) (void)loam_core::settings::read_settings(*value);
  loam_fuzz::write_whole(loam_fuzz::scratch() / "settings.json", text);
  (void)loam_core::settings::load_settings(loam_fuzz::scratch());
  return 0;
}
