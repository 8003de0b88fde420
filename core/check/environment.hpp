#pragma once
// What a check needs to know about the machine, and the per-application options of a check.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/arch.hpp"
#include "core/sources/homebrew.hpp"

namespace loam_core::check {

struct Environment {
  std::vector<std::string> storefronts;          // App Store countries to ask, in order
  std::optional<std::string> macos;              // as sw_vers prints it
  sources::homebrew::InstalledCasks casks;       // tokens of the installed Homebrew casks
  arch::Arch arch = arch::Arch::x86_64;          // the architecture the program runs as

  bool operator==(const Environment&) const = default;
};

struct CheckOptions {
  std::optional<std::uint64_t> pin;  // the major version the user pinned the application to
  bool beta = false;                 // pre-release appcast items allowed

  bool operator==(const CheckOptions&) const = default;
};

}  // namespace loam_core::check
