#pragma once
// One window's change of the settings applied over the settings as they are stored now, so that
// it changes only what that window changed and never undoes a change made elsewhere meanwhile.
//
//   Settings next = changed_over(stored, seen, wanted);  // seen: what the window last had
#include <functional>
#include <set>
#include <vector>

#include "core/settings.hpp"

namespace loam_core::settings {

// `stored` with the difference between `seen` (the settings the window changed) and `wanted`
// (the settings it made of them): a value that differs takes `wanted`'s; a member of a list or
// map that the window added, removed or changed is added, removed or changed; everything else
// stays as stored. Not normalised.
Settings changed_over(const Settings& stored, const Settings& seen, const Settings& wanted);

// A list's members as a set: those the window took out (in `seen`, not in `wanted`) go, those it
// put in come once, after the stored ones in `wanted`'s order. Members are looked up in sets of
// references to them, so a change costs n log n comparisons however many members it adds.
template <class T>
void take_changed_members(std::vector<T>& stored, const std::vector<T>& seen, const std::vector<T>& wanted) {
  using Members = std::set<std::reference_wrapper<const T>, std::less<T>>;
  const Members before(seen.begin(), seen.end()), after(wanted.begin(), wanted.end());
  std::erase_if(stored, [&](const T& member) { return before.contains(member) && !after.contains(member); });
  // Room for every member added, so the references to the stored ones stay valid.
  stored.reserve(stored.size() + wanted.size());
  Members present(stored.begin(), stored.end());
  for (const auto& member : wanted) {
    if (!before.contains(member) && present.insert(member).second) stored.push_back(member);
  }
}

}  // namespace loam_core::settings
