#pragma once
// The App Store lookup service: the store's current version of an App Store application.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/fetch.hpp"
#include "core/sources/finding.hpp"
#include "core/util/result.hpp"

namespace loam_core::sources::appstore {

// Asks each storefront country in turn and gives the first matching answer. Without a match,
// the error of the last storefront that failed, else no finding.
Result<std::optional<Finding>> check(const app::InstalledApp& app, std::span<const std::string> storefronts,
                                     fetch::Fetch& fetch);

// Reads one lookup reply: the first result with the application's bundle id, if any.
Result<std::optional<Finding>> parse(std::string_view reply, const app::InstalledApp& app);

// Every UTF-8 byte outside A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace loam_core::sources::appstore
