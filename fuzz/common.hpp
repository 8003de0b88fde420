#pragma once
// Shared pieces of the fuzz targets: the installed application the sources compare against, and
// a private scratch folder for readers that take a file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/app.hpp"

namespace loam_fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline const loam_core::app::InstalledApp& installed_app() {
  static const loam_core::app::InstalledApp app = [] {
    loam_core::app::InstalledApp a;
    a.path = "/Applications/Example.app";
    a.file_name = a.name = "Example";
    a.bundle_id = "com.example.app";
    a.version = "1.2.3";
    a.build = "123";
    return a;
  }();
  return app;
}

// A folder of this process's own under the temporary folder, made once.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto d = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("loam-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

inline void write_whole(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace loam_fuzz
