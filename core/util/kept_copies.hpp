#pragma once
// Copies of a user's JSON file that its reader refused or that could not be read, kept beside it
// before anything new is written there: "settings.json.damaged", then "settings.json.damaged.2",
// "settings.json.damaged.3", … Every copy takes a name no entry has; none is ever written over.
// At most kMaxKeptCopies stand per file: once a new one stands, the oldest beyond that go.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/util/result.hpp"

namespace loam_core::util {

inline constexpr std::size_t kMaxKeptCopies = 10;

// The kept copies of `target` that stand in its folder (folders of those names are not copies),
// oldest first.
std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& target);

// Called with the kept name chosen, before anything is renamed to it (tests act there).
using BeforeKeeping = std::function<void(const std::filesystem::path& kept)>;

// Keeps `bytes`, the target's content as it was read: written whole to a temporary sibling and
// flushed, then renamed to a new kept name. Fails with the system's error text; then no new
// kept copy stands and every earlier one is left.
Result<std::filesystem::path> keep_copy(const std::filesystem::path& target, std::string_view bytes,
                                        const BeforeKeeping& before_keeping = {});

// Renames the target itself to a new kept name: for a file that cannot be read, since a rename
// needs only the rights on the folder that replacing the file needs anyway.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& target,
                                         const BeforeKeeping& before_keeping = {});

}  // namespace loam_core::util
