#pragma once
// What a cut of the administrator's step leaves of root's record of the folders it moved out of a
// place, built as that step writes it.
#include <filesystem>
#include <utility>
#include <vector>

namespace loam_core::testing {

// Writes root's record into the place's temporary folder (made only root may enter, when missing):
// for each step, root moved the folder now at `.second` out of `place` to put in the one now at
// `.first`.
using RootsStep = std::pair<std::filesystem::path, std::filesystem::path>;
void write_roots_record(const std::filesystem::path& place, const std::vector<RootsStep>& steps);

// The same where root put in what stands in `place` now, moving each of `moved` out of it.
void write_roots_record(const std::filesystem::path& place, const std::vector<std::filesystem::path>& moved);

}  // namespace loam_core::testing
