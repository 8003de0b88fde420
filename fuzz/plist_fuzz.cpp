// Property lists, XML and binary, as bundles carry them: parsing never ends the process, and
// a bundle whose Info.plist holds the bytes reads or is unreadable.
#include <plist/plist.h>

#include <nlohmann/json.hpp>

#include "core/util/plist.hpp"
#include "fuzz/common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = loam_fuzz::text_of(data, size);
  const auto root = loam_core::util::parse_plist(bytes);
  if (root && plist_get_node_type(static_cast<plist_t>(root.get())) == PLIST_DICT) {
    const auto bundle = loam_fuzz::scratch() / "Fuzz.app";
    std::filesystem::create_directories(bundle / "Contents");
    loam_fuzz::write_whole(bundle / "Contents/Info.plist", bytes);
    const auto app = loam_core::app::InstalledApp::read(bundle);
    if (app) (void)loam_core::app::to_json(*app);
  }
  return 0;
}
