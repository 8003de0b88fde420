// The Homebrew cask index, and finding an installed application's cask in it.
#include "core/sources/homebrew.hpp"
#include "fuzz/common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto index = loam_core::sources::homebrew::CaskIndex::parse(loam_fuzz::text_of(data, size));
  if (!index) return 0;
  const auto& app = loam_fuzz::installed_app();
  if (const auto* cask = index->find(app, {})) {
    (void)loam_core::sources::homebrew::finding_for(app, *cask, loam_core::arch::Arch::x86_64);
  }
  return 0;
}
