#pragma once
// Fake external programs for tests: shell scripts in a temporary folder that the tool table
// points the macOS paths at. Each one can record its arguments and answer as told.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/testing/temp_dir.hpp"

namespace loam_core::testing {

class FakeTools {
 public:
  FakeTools();
  ~FakeTools();  // removes every override it set

  // Installs a script with this body (a "#!/bin/sh" line is put first) for a macOS path.
  std::filesystem::path add_script(std::string_view macos_path, std::string_view body);

  // Installs a tool that records its arguments (one call a line, arguments separated by the
  // unit separator \x1f) and then prints `out` and `err` and exits with `code`.
  std::filesystem::path add(std::string_view macos_path, std::string_view out = "",
                            std::string_view err = "", int code = 0);

  // Points a macOS path at an existing program.
  void link(std::string_view macos_path, const std::filesystem::path& program);

  // Shell lines that record the script's arguments the way add() does, for add_script bodies.
  std::string record_calls(std::string_view macos_path) const;

  // The file in which a tool's calls are recorded (one a line, arguments separated by \x1f).
  std::filesystem::path calls_file(std::string_view macos_path) const;

  // The calls recorded for a tool made with add(), oldest first.
  std::vector<std::vector<std::string>> calls(std::string_view macos_path) const;

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  std::filesystem::path place_for(std::string_view macos_path) const;
  TempDir dir_;
  std::vector<std::string> overridden_;
};

// Single-quotes a text for /bin/sh.
std::string sh_quote(std::string_view text);

}  // namespace loam_core::testing
