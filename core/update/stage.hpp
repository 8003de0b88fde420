#pragma once
// Staging one download: fetch it into a numbered folder under the staging folder, verify it
// (published digest, developer's signature), unpack it and compare it with the installed copy
// (bundle id, version, architecture, minimum macOS, code signature, signing team). Nothing is
// installed here.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/update/job.hpp"
#include "core/update/unpack.hpp"
#include "core/update/verify.hpp"
#include "core/util/result.hpp"

namespace loam_core::update {

struct Updater;

// A downloaded, verified and unpacked update, ready to install.
struct Staged {
  Unpacked unpacked;
  Job job;
  // An application's code_identity as Loam verified it, for the administrator's script.
  std::string identity{};

  bool operator==(const Staged&) const = default;
};

// Downloads, verifies and unpacks the job's download into the staging folder's folder named
// `index`, reporting downloading and verifying phases. `digest` is the SHA-256 published with
// the release, when there is one. The job folder stays in place, also on failure.
Result<Staged> stage(const Updater& updater, std::size_t index, const Job& job,
                     const Progress& progress, const std::optional<std::string>& digest);

// The file name a download is saved under: the link's last path part, cleaned; "download"
// when nothing is left.
std::string download_file_name(std::string_view url);

}  // namespace loam_core::update
