#pragma once
// Turns what the update sources said about one application into its report.
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/check/report.hpp"

namespace loam_core::check {

// Orders the findings by source, picks the best one, and sets the status, the install route
// and the major-update flag. Notice and hold are left absent. Never fails.
Report decide(const app::InstalledApp& app, std::vector<Finding> findings,
              std::vector<SourceError> errors, std::optional<std::string> homebrew_cask);

// A vendor's own updater application.
struct VendorUpdater {
  std::string name;
  std::string path;
  bool operator==(const VendorUpdater&) const = default;
};

// Where the vendor updaters live; tests point them into their own folders.
struct VendorPaths {
  std::string adobe = "/Applications/Utilities/Adobe Creative Cloud/ACC/Creative Cloud.app";
  std::string microsoft = "/Library/Application Support/Microsoft/MAU2.0/Microsoft AutoUpdate.app";
};

// The vendor updater that manages this application, when it is installed.
std::optional<VendorUpdater> vendor_updater(const app::InstalledApp& app,
                                            const VendorPaths& paths = VendorPaths{});

}  // namespace loam_core::check
