#pragma once
// One window's change of the settings applied over the settings as they are stored now, so that
// it changes only what that window changed and never undoes a change made elsewhere meanwhile.
//
//   Settings next = changed_over(stored, seen, wanted);  // seen: what the window last had
#include "core/settings.hpp"

namespace loam_core::settings {

// `stored` with the difference between `seen` (the settings the window changed) and `wanted`
// (the settings it made of them): a value that differs takes `wanted`'s; a member of a list or
// map that the window added, removed or changed is added, removed or changed; everything else
// stays as stored. Not normalised.
Settings changed_over(const Settings& stored, const Settings& seen, const Settings& wanted);

}  // namespace loam_core::settings
