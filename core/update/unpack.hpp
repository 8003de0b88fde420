#pragma once
// What kind of file a download is, and getting the application or installer package out of
// it: zip and tar archives are unpacked, disk images mounted and the item copied out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/util/result.hpp"

namespace loam_core::update {

// What was found in a download.
namespace unpacked {
struct App {  // an application bundle (a folder named *.app)
  std::filesystem::path path;
  bool operator==(const App&) const = default;
};
struct Pkg {  // an installer package (a file or a folder)
  std::filesystem::path path;
  bool operator==(const Pkg&) const = default;
};
}  // namespace unpacked

using Unpacked = std::variant<unpacked::App, unpacked::Pkg>;

// The path of what was found.
const std::filesystem::path& path_of(const Unpacked& unpacked);

// The download formats Loam can unpack. A plain, uncompressed tar archive is not one of them.
enum class Format : std::uint8_t { zip, disk_image, package, tar };

// The format by the path's ending, compared in lower case; none for another ending.
std::optional<Format> format_from_name(const std::filesystem::path& file);

// The format by the file's leading signature or a disk image's trailer; reads only those
// bytes. None when they match nothing or cannot be read.
std::optional<Format> format_from_contents(const std::filesystem::path& file);

// The format by name, else by contents; fails with "Loam doesn't recognise this download's
// format".
Result<Format> download_format(const std::filesystem::path& file);

// An application bundle with this bundle id directly in `folder` or in ordinary subfolders at
// most two levels down (bundles are never searched inside; symbolic links are skipped). A
// folder's own bundles come before its subfolders; the first match wins.
std::optional<std::filesystem::path> search_app(const std::filesystem::path& folder,
                                                std::string_view bundle_id, unsigned depth);

// The application found by search_app, else the first installer package (*.pkg or *.mpkg)
// directly in the folder, else "the download doesn't contain this app".
Result<Unpacked> find_app_in(const std::filesystem::path& folder, std::string_view bundle_id);

// Unpacks the downloaded file of this format into `into` (an existing folder) and finds the
// application with this bundle id. A disk image is mounted, the found item copied into `into`,
// and the image is detached again whatever happens after it was mounted. A package is its own
// result.
Result<Unpacked> unpack(Format format, const std::filesystem::path& file,
                        const std::filesystem::path& into, std::string_view bundle_id);

}  // namespace loam_core::update
