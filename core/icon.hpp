#pragma once
// Application icons for the interface: each .icns is converted once to a small PNG kept in the
// icon cache, and handed out as a data: URL.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace loam_core::icon {

// The icon of the application at `app_path` (its `iconFile` inside Contents/Resources) as
// "data:image/png;base64,...", converting it with /usr/bin/sips on first use. None on any failure.
std::optional<std::string> data_url(const std::filesystem::path& app_path, std::string_view icon_file);

// Standard Base64 (RFC 4648) with padding and no line breaks.
std::string base64(std::string_view bytes);

// SipHash-1-3 with an all-zero key.
std::uint64_t siphash13(std::string_view bytes);

// The cache file name of one icon file version: 16 lower-case hex digits of the hash of the
// path's length and bytes and its modification time, then ".png".
std::string cache_name(std::string_view icon_path, std::int64_t mtime_secs, std::uint32_t mtime_nanos);

}  // namespace loam_core::icon
