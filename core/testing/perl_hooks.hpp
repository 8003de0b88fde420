#pragma once
// Perl a test loads into every perl program the tool table runs, the administrator's file program
// among them, to act between two of its calls (a BEGIN block overriding CORE::GLOBAL functions),
// with root's rights or, in a forked child, with the ordinary user's.
#include <string>
#include <string_view>

#include "core/testing/fake_tools.hpp"

namespace loam_core::testing {

// Makes the perl of the tool table load the module `name`, which holds `text`.
void load_into_perl(FakeTools& tools, std::string_view name, std::string_view text);

// A perl block that runs the perl `code` in a forked child with the rights of the ordinary user
// (ordinary_uid, ordinary_gid) and waits for it to end; the child runs nothing when it cannot
// take those rights.
std::string perl_as_user(std::string_view code);

}  // namespace loam_core::testing
