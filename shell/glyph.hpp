#pragma once
// The menu-bar icon's image: a template glyph kept in the program as PNG bytes.
#include <cstdint>
#include <span>

#include "core/util/result.hpp"
#include "shell/desktop/desktop.hpp"

namespace loam_lib {

// The PNG bytes of the 44 x 44 glyph.
std::span<const std::uint8_t> menu_bar_glyph();

// Decodes a PNG into 8-bit RGBA pixels.
loam_core::Result<Image> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace loam_lib
