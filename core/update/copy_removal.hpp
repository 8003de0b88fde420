#pragma once
// Removing a copy of an application with the user's rights: the installed copy a step set aside,
// a new copy that did not go in, what a cut left of either. The copy is walked through the
// handles of its folders, never through a link and never into another volume mounted inside it.
// A first pass takes the set-id bits from every file of the user's in it, each through a handle
// checked to be the file listed, before the first name goes: no other name of such a file (a
// hard link made elsewhere) keeps them, however far the removal gets.
#include <filesystem>
#include <system_error>

namespace loam_core::update {

// Removes what stands at `path`, a folder with everything in it (nothing there is no error). A
// folder of the user's that the user may not read or change (a read-only folder of the bundle)
// is opened to the user first. A bundle's Contents/Info.plist goes last, and only once all else
// went, so a removal cut short or stopped by what it may not remove leaves what still reads as the
// application, or folders alone. The error when something stays:
// a volume mounted inside (never entered, so everything on it stays), a folder another took the
// place of while it was walked, an entry the user may not remove.
std::error_code remove_copy(const std::filesystem::path& path);

}  // namespace loam_core::update
