// history.json: what is read back is written again unchanged.
#include "core/history.hpp"
#include "fuzz/common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace loam_core;
  loam_fuzz::write_whole(loam_fuzz::scratch() / "history.json", loam_fuzz::text_of(data, size));
  const auto entries = history::load(loam_fuzz::scratch());
  // With no entries there is nothing to write back.
  if (entries.empty()) return 0;
  const std::string written = history::to_json(entries);
  loam_fuzz::write_whole(loam_fuzz::scratch() / "history.json", written);
  // Entries are compared, not bytes, since the input's layout may differ from what to_json writes.
  // Both loads use the same file.
  if (history::load(loam_fuzz::scratch()) != entries) __builtin_trap();
  return 0;
}
