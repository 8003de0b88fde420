// The bundle's Electron update configuration (app-update.yml), read through a bundle.
#include "fuzz/common.hpp"

// A trap ends the process, which is how the fuzzer learns of a broken rule.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = loam_fuzz::text_of(data, size);
  for (const auto& [key, value] : loam_core::app::flat_yaml(text)) {
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) __builtin_trap();
  }
  // Built once per process; each input replaces only the update file.
  static const auto bundle = [] {
    const auto b = loam_fuzz::scratch() / "Yml.app";
    std::filesystem::create_directories(b / "Contents/Resources");
    loam_fuzz::write_whole(b / "Contents/Info.plist",
                           "<plist><dict><key>CFBundleIdentifier</key><string>a</string>"
                           "<key>CFBundleVersion</key><string>1</string></dict></plist>");
    return b;
  }();
  loam_fuzz::write_whole(bundle / "Contents/Resources/app-update.yml", text);
  // The Info.plist is fixed and complete, so the bundle must read whatever the update file holds.
  if (!loam_core::app::InstalledApp::read(bundle)) __builtin_trap();
  return 0;
}
