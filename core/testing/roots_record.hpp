#pragma once
// What a cut of the administrator's step leaves of root's record of the folders it moved out of a
// place, built as that step writes it.
#include <filesystem>
#include <vector>

namespace loam_core::testing {

// Writes root's record into the place's temporary folder (made only root may enter, when missing):
// the folders now at `moved` are those root's step moved out of `place`.
void write_roots_record(const std::filesystem::path& place, const std::vector<std::filesystem::path>& moved);

}  // namespace loam_core::testing
