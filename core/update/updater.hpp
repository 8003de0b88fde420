#pragma once
// The installer: its folders, the machine's macOS version and the fetcher of downloads. The
// shell keeps one for the life of the process and only reads it, so one value serves all
// threads. Its operations (update run, preparing Loam's own update, roll-back) are declared
// with their modules.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/fetch/http_fetch.hpp"
#include "core/update/job.hpp"
#include "core/util/result.hpp"

namespace loam_core::update {

struct Updater {
  std::filesystem::path staging;  // Dirs::staging
  std::filesystem::path backups;  // Dirs::backups
  // The trimmed answer of `sw_vers -productVersion`; none when it could not be read. Downloads
  // that need a newer macOS are refused.
  std::optional<std::string> macos;
  fetch::HttpFetch fetch;  // downloads

  // Puts the newest backup of the application back in place of the installed copy and gives
  // the restored version (core/update/roll_back.hpp).
  Result<std::string> roll_back(const app::InstalledApp& app) const;

  // Downloads, verifies and unpacks Loam's own release into the self-update folder and backs up
  // the running bundle; gives the new bundle's path (core/selfupdate.hpp).
  Result<std::filesystem::path> prepare(const app::InstalledApp& running, std::string_view url,
                                        std::string_view version,
                                        const std::optional<std::string>& digest) const;

  // Runs one batch of updates, reporting every outcome as a phase (core/update/run.hpp).
  // `manual` is false for the scheduler's automatic updates.
  void run_with(std::vector<Job> jobs, const Progress& progress, bool manual) const;
};

}  // namespace loam_core::update
