#pragma once
// The Electron update feed source: the feed an application's app-update.yml names, either a
// web folder holding latest-mac.yml or a GitHub repository's latest release.
#include <optional>
#include <string_view>

#include "core/app.hpp"
#include "core/fetch.hpp"
#include "core/sources/finding.hpp"
#include "core/util/result.hpp"

namespace loam_core::sources::electron {

// Asks the application's feed; fetch errors pass through unchanged.
Result<std::optional<Finding>> check(const app::InstalledApp& app, const app::ElectronFeed& feed,
                                     fetch::Fetch& fetch);

// Reads a latest-mac.yml answer from the feed folder `feed_base` (no trailing "/"); none
// without a "version" line.
std::optional<Finding> parse(std::string_view reply, std::string_view feed_base,
                             const app::InstalledApp& app);

}  // namespace loam_core::sources::electron
